// The proxy's TEE client calls made with libteec on one device.
#include <cstring>

#include "fw_tee.h"
#include "tee_client_api.h"

namespace fwc {

namespace {

// Each opaque handle is a heap-allocated TEEC_Context or TEEC_Session. A successful initialize or
// open passes ownership to the caller, which returns it once through finalize or close, sessions
// before their context.
class Libteec final : public Tee_backend {
 public:
  explicit Libteec(std::string device) : device_(std::move(device)) {}

  uint32_t initialize(const std::string &, void **ctx) override {
    auto c = std::make_unique<TEEC_Context>();
    const TEEC_Result rc = TEEC_InitializeContext(device_.empty() ? nullptr : device_.c_str(), c.get());
    // On failure the unique_ptr frees the struct and *ctx keeps its old value.
    if (rc == TEEC_SUCCESS) *ctx = c.release();
    return rc;
  }
  void finalize(void *ctx) override {
    auto *c = static_cast<TEEC_Context *>(ctx);
    TEEC_FinalizeContext(c);
    delete c;
  }
  uint32_t open(void *ctx, const htee_teec_uuid &uuid, void **session) override {
    static_assert(sizeof(TEEC_UUID) == sizeof(htee_teec_uuid));
    TEEC_UUID u;
    // Raw bytes are copied, so both UUID types need the same field layout, not just equal size.
    memcpy(&u, &uuid, sizeof u);
    auto s = std::make_unique<TEEC_Session>();
    uint32_t origin = 0;
    const TEEC_Result rc =
        TEEC_OpenSession(static_cast<TEEC_Context *>(ctx), s.get(), &u, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin);
    if (rc == TEEC_SUCCESS) *session = s.release();
    return rc;
  }
  void close(void *session) override {
    auto *s = static_cast<TEEC_Session *>(session);
    TEEC_CloseSession(s);
    delete s;
  }
  uint32_t invoke(void *session, uint32_t command, htee_teec_operation *op) override {
    TEEC_Operation o;
    memset(&o, 0, sizeof o);
    o.paramTypes = op->paramTypes;
    // Reading .value holds because Tee_proxy::invoke refuses parameter types above
    // HTEE_TEEC_VALUE_INOUT first.
    for (unsigned i = 0; i < 4; ++i) o.params[i].value = {op->params[i].a, op->params[i].b};
    uint32_t origin = 0;
    const TEEC_Result rc = TEEC_InvokeCommand(static_cast<TEEC_Session *>(session), command, &o, &origin);
    for (unsigned i = 0; i < 4; ++i) {
      // Pure inputs keep the caller's values: with paramTypes 0x31, parameter 0 (input) stays and
      // parameter 1 (inout) is copied back.
      const uint32_t t = htee_teec_param_type(op->paramTypes, i);
      if (t == HTEE_TEEC_VALUE_OUTPUT || t == HTEE_TEEC_VALUE_INOUT) {
        op->params[i].a = o.params[i].value.a;
        op->params[i].b = o.params[i].value.b;
      }
    }
    // Set even when the call fails, since the proxy writes op into its answer either way.
    op->started = 1;
    return rc;
  }

 private:
  std::string device_;
};

}  // namespace

std::unique_ptr<Tee_backend> libteec_backend(const std::string &device) { return std::make_unique<Libteec>(device); }

}  // namespace fwc
