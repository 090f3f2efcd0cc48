// The normal world's side of the TEE-client proxy: fw_client answers a
// service's REE_SERVICE_CMD_TEE_* requests by making the real TEE client
// calls. The blobs carry ids of the client's own table of contexts and
// sessions (htee_teec_wire.h); an id the table does not hold answers bad
// parameters.
//
//   Tee_backend  the TEE client calls on opaque handles: libteec on a
//                device (libteec_backend), or a test's script
//   Tee_proxy    the table and the requests' decoding and answers
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "htee_teec_wire.h"
#include "vq_msg.h"

namespace fwc {

class Tee_backend {
 public:
  virtual ~Tee_backend() = default;
  // Each answers the TEE client API's result.
  virtual uint32_t initialize(const std::string &name, void **ctx) = 0;
  virtual void finalize(void *ctx) = 0;
  virtual uint32_t open(void *ctx, const htee_teec_uuid &uuid, void **session) = 0;
  virtual void close(void *session) = 0;
  virtual uint32_t invoke(void *session, uint32_t command, htee_teec_operation *op) = 0;
};

// libteec on `device` ("" : libteec's own default, $WY_TEE_DEVICE first),
// whatever TEE name a request carries. Only value parameters cross.
std::unique_ptr<Tee_backend> libteec_backend(const std::string &device);

class Tee_proxy {
 public:
  explicit Tee_proxy(std::unique_ptr<Tee_backend> backend) : backend_(std::move(backend)) {}
  ~Tee_proxy();
  Tee_proxy(const Tee_proxy &) = delete;
  Tee_proxy &operator=(const Tee_proxy &) = delete;

  static bool handles(uint32_t command) { return command >= 5 && command <= 9; }
  // Fills the answer `a` (a copy of the request, its payload included) to
  // the request `m` of `len` bytes; false when the request is malformed (it
  // is then answered as it came).
  bool answer(const vq_msg &m, int len, vq_msg *a);

  size_t contexts() const { return ctx_.size(); }
  size_t sessions() const { return sess_.size(); }

 private:
  uint32_t init(const char *name, htee_teec_context *ctx);
  void final(htee_teec_context *ctx);
  uint32_t open(htee_teec_context *ctx, htee_teec_session *s, const htee_teec_uuid &uuid);
  void close(htee_teec_session *s);
  uint32_t invoke(const htee_teec_session *s, uint32_t command, htee_teec_operation *op);

  std::unique_ptr<Tee_backend> backend_;
  std::map<uint32_t, void *> ctx_;
  struct Sess {
    uint32_t ctx;
    void *handle;
  };
  std::map<uint32_t, Sess> sess_;
  uint32_t next_id_ = 1;
};

}  // namespace fwc
