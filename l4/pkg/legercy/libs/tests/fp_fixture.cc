/*
 * Plays the two parties the fingerprint libraries talk to, so that their tests run in one process.
 * Fp_nw passes file requests to a real agent unless a test has fixed the answer to an open. The
 * three TEE_* functions at the end forward to one process-wide Fp_ta, which notes the call,
 * applies any forced failure, and then runs the test's entry on a copy of parameter 0. Both
 * classes read their settings under a lock and release it before the answering code runs. Fp_ta
 * outlives each test, so it has to be reset before use, as Fp_test::SetUp() does.
 */
#include "fp_fixture.h"

#include <algorithm>

#include "kern/boot.h"
#include "kern/kip.h"
#include "test_support.h"
#include "vfs_share_memory.h"
#include "wy_log.h"

namespace fptest {

// ---------------------------------------------------------------------------
// The normal world
// ---------------------------------------------------------------------------

Fp_nw::Fp_nw() {
  kern::boot();
  kern::kip_set_log_threshold(WY_LOG_DEBUG);
  agent_ = std::make_unique<nw::Agent>(tmp_ / "root", nullptr);
  peer_ = &vfstest::Vfs_peer::shared(Buffer_size);
  // Installed last, because serve() dereferences agent_ as soon as a request arrives.
  peer_->script([this](uint8_t *shm, const vfstest::Vfs_peer::Request &r) { serve(shm, r); });
}

// The peer is not owned here and its script holds `this`, so the script must go before the members
// do.
Fp_nw::~Fp_nw() { peer_->script(nullptr); }

void Fp_nw::use(const TEE_UUID &ta) {
  std::array<uint8_t, 16> b;
  memcpy(b.data(), &ta, sizeof(ta));  // the GP layout is the struct's
  agent_->set_fp_uuid(b);
}

void Fp_nw::answer_open(int32_t fd) {
  std::lock_guard l(lock_);
  open_answer_ = fd;
}

void Fp_nw::reset_open() {
  std::lock_guard l(lock_);
  open_answer_.reset();
}

void Fp_nw::serve(uint8_t *shm, const vfstest::Vfs_peer::Request &r) {
  {
    std::lock_guard l(lock_);
    // The optional is tested, not its value, so a forced answer of 0 counts as an answer too.
    if (r.command == VFS_CMD_OPEN && open_answer_) {
      vfstest::Vfs_peer::put_result(shm, *open_answer_);
      return;
    }
  }
  agent_->handle(shm, Buffer_size);
}

// ---------------------------------------------------------------------------
// The TA-to-TA calls
// ---------------------------------------------------------------------------

Fp_ta &Fp_ta::get() {
  static Fp_ta t;
  return t;
}

void Fp_ta::reset() {
  std::lock_guard l(lock_);
  calls_.clear();
  open_ = invoke_ = nullptr;
  open_fail_ = invoke_fail_ = 0;
  // Handles from before the reset become unknown: invoke() then refuses them and close() ignores
  // them.
  sessions_.clear();
}

void Fp_ta::on_open(Entry e) {
  std::lock_guard l(lock_);
  open_ = std::move(e);
}

void Fp_ta::on_invoke(Entry e) {
  std::lock_guard l(lock_);
  invoke_ = std::move(e);
}

void Fp_ta::fail_open(TEE_Result r) {
  std::lock_guard l(lock_);
  open_fail_ = r;
}

void Fp_ta::fail_invoke(TEE_Result r) {
  std::lock_guard l(lock_);
  invoke_fail_ = r;
}

std::vector<Fp_call> Fp_ta::calls() {
  std::lock_guard l(lock_);
  return calls_;
}

std::vector<Fp_call> Fp_ta::invokes() {
  std::vector<Fp_call> out;
  // calls() takes the lock and returns a copy; holding lock_ here as well would deadlock, as the
  // mutex is not recursive.
  for (const Fp_call &c : calls())
    if (c.kind == Fp_call::Invoke) out.push_back(c);
  return out;
}

int Fp_ta::sessions_open() {
  std::lock_guard l(lock_);
  return int(sessions_.size());
}

TEE_Result Fp_ta::exchange(const Entry &entry, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  // The target's copy of parameter 0 (the libraries send nothing else).
  TEE_Param tp[4] = {};
  Bytes copy;
  if (TEE_PARAM_TYPE_GET(types, 0) == TEE_PARAM_TYPE_MEMREF_INOUT) {
    copy.assign(static_cast<uint8_t *>(p[0].memref.buffer),
                static_cast<uint8_t *>(p[0].memref.buffer) + p[0].memref.size);
    tp[0].memref = {copy.data(), uint32_t(copy.size())};
  }
  // Without an entry the block goes back unchanged and the call succeeds.
  TEE_Result r = entry ? entry(cmd, types, tp) : TEE_SUCCESS;
  // This runs whatever r is, so a failing entry's bytes come back too. With a 36-byte block, an
  // entry that sets the size to 40 yields TEE_ERROR_SHORT_BUFFER in place of its own result, and
  // the caller's block stays as it was.
  if (!copy.empty()) {
    // As the TA-to-TA client: a size above the caller's is refused, else
    // that many bytes come back.
    if (tp[0].memref.size > p[0].memref.size) return TEE_ERROR_SHORT_BUFFER;
    memcpy(p[0].memref.buffer, copy.data(), tp[0].memref.size);
    p[0].memref.size = tp[0].memref.size;
  }
  return r;
}

TEE_Result Fp_ta::open(const TEE_UUID *dst, uint32_t types, TEE_Param p[4], TEE_TASessionHandle *s) {
  Entry e;
  {
    std::lock_guard l(lock_);
    Fp_call c{Fp_call::Open, *dst, 0, types, {}};
    auto *b = static_cast<uint8_t *>(p[0].memref.buffer);
    c.block.assign(b, b + p[0].memref.size);
    // Recorded ahead of the failure check, so an open refused by fail_open() still shows up in
    // calls().
    calls_.push_back(c);
    if (open_fail_) return open_fail_;
    // The entry is copied out so that it runs unlocked and may itself use Fp_ta's methods.
    e = open_;
  }
  TEE_Result r = exchange(e, 0, types, p);
  if (r != TEE_SUCCESS) return r;
  std::lock_guard l(lock_);
  // Each record is a separate allocation, so its address, which is the handle, stays valid when
  // the vector grows. Two sessions to the same TA get different handles.
  sessions_.push_back(std::make_unique<TEE_UUID>(*dst));
  *s = reinterpret_cast<TEE_TASessionHandle>(sessions_.back().get());
  return TEE_SUCCESS;
}

TEE_Result Fp_ta::invoke(TEE_TASessionHandle s, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  Entry e;
  {
    std::lock_guard l(lock_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto &u) {
      return reinterpret_cast<TEE_TASessionHandle>(u.get()) == s;
    });
    // An unknown handle is only compared, never dereferenced, and leaves no record.
    if (it == sessions_.end()) return TEE_ERROR_BAD_PARAMETERS;
    Fp_call c{Fp_call::Invoke, **it, cmd, types, {}};
    auto *b = static_cast<uint8_t *>(p[0].memref.buffer);
    c.block.assign(b, b + p[0].memref.size);
    calls_.push_back(c);
    if (invoke_fail_) return invoke_fail_;
    e = invoke_;
  }
  return exchange(e, cmd, types, p);
}

void Fp_ta::close(TEE_TASessionHandle s) {
  std::lock_guard l(lock_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto &u) {
    return reinterpret_cast<TEE_TASessionHandle>(u.get()) == s;
  });
  if (it == sessions_.end()) return;
  // Must precede the erase, which frees the UUID that is copied here.
  calls_.push_back({Fp_call::Close, **it, 0, 0, {}});
  sessions_.erase(it);
}

namespace {

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

}  // namespace

Fp_ta::Entry answer(uint32_t result, uint32_t data_len, const Bytes &data) {
  return [=](uint32_t, uint32_t, TEE_Param p[4]) {
    auto *b = static_cast<uint8_t *>(p[0].memref.buffer);
    put32(b + 8, result);
    put32(b + 12, data_len);
    // The block must hold at least the header, or this subtraction wraps. A 36-byte block with a
    // 16-byte header leaves room for 20 bytes.
    size_t room = p[0].memref.size - FP_IPC_HEADER_SIZE;
    if (!data.empty()) memcpy(b + FP_IPC_HEADER_SIZE, data.data(), std::min(room, data.size()));
    return TEE_SUCCESS;
  };
}

Fp_ta::Entry vendor_answer(uint32_t length_at, uint32_t length, uint32_t payload_at,
                           const Bytes &payload) {
  return [=](uint32_t, uint32_t, TEE_Param p[4]) {
    auto *b = static_cast<uint8_t *>(p[0].memref.buffer);
    uint8_t *d = b + FP_IPC_HEADER_SIZE;
    put32(b + 8, 0);
    if (length_at != 0xFFFFFFFFu) put32(d + length_at, length);
    // Unlike in answer(), nothing is clamped: payload_at plus the payload's size must fit the data
    // area.
    if (!payload.empty()) memcpy(d + payload_at, payload.data(), payload.size());
    return TEE_SUCCESS;
  };
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Seed 1 gives 1, 8, 15 and so on, modulo 256. As 7 is odd, values repeat only after 256 bytes,
  // which exposes shifted copies.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

std::string logged(const std::function<void()> &f) {
  // Sampled before f runs, so that an earlier failure of the same test does not cause the text to
  // be printed.
  bool failed = ::testing::Test::HasFailure();
  std::string out = kern::test::capture_stdout(f);
  // A failure inside f was reported into the captured text.
  if (!failed && ::testing::Test::HasFailure()) fputs(out.c_str(), stdout);
  return out;
}

}  // namespace fptest

// The TA-to-TA calls the libraries take from their TA.
extern "C" {

TEE_Result TEE_OpenTASession(const TEE_UUID *destination, uint32_t, uint32_t paramTypes,
                             TEE_Param params[TEE_NUM_PARAMS], TEE_TASessionHandle *session,
                             uint32_t *returnOrigin) {
  if (returnOrigin) *returnOrigin = TEE_ORIGIN_TEE;
  return fptest::Fp_ta::get().open(destination, paramTypes, params, session);
}

TEE_Result TEE_InvokeTACommand(TEE_TASessionHandle session, uint32_t, uint32_t commandID,
                               uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS],
                               uint32_t *returnOrigin) {
  if (returnOrigin) *returnOrigin = TEE_ORIGIN_TEE;
  return fptest::Fp_ta::get().invoke(session, commandID, paramTypes, params);
}

void TEE_CloseTASession(TEE_TASessionHandle session) { fptest::Fp_ta::get().close(session); }

}  // extern "C"
