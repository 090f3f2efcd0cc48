// Fixture of the fingerprint libraries' tests, in the test's process:
//
// - Fp_nw: the normal world's agent behind a scripted "wygate_vfs"
//   (vfs_peer.h, with the real memory-map server wYmap as a task), so that
//   libwYfs and libwYgate carry the libraries' "/dev/tz_vfs" requests to
//   the agent that answers ioctl 80; a test may replace the answer to the
//   next opens.
// - Fp_ta: the TA-to-TA calls the libraries take from their TA
//   (TEE_OpenTASession, TEE_InvokeTACommand, TEE_CloseTASession), defined
//   by this fixture: a target that records every call with the block as it
//   arrived and answers through the test's entry points, with the
//   parameter copy of the real client (the target works on a copy of the
//   reference; its new size, never larger, and that many bytes come back).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "fp_client_api_ipc.h"
#include "nw/agent.h"
#include "tee_internal_api.h"
#include "vfs_peer.h"

namespace fptest {

using Bytes = std::vector<uint8_t>;

// test_fp's UUID (the tests' copies of the libraries accept it), and one
// that no build accepts.
constexpr TEE_UUID Test_fp = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x70}};
constexpr TEE_UUID Other_ta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};

inline bool same(const TEE_UUID &a, const TEE_UUID &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

class Fp_nw {
 public:
  static constexpr uint32_t Buffer_size = 0x1000 + 0x1000;

  Fp_nw();
  ~Fp_nw();

  nw::Agent &agent() { return *agent_; }
  // The fingerprint TA ioctl 80 answers from now on.
  void use(const TEE_UUID &ta);
  // The next opens are answered `fd` without reaching the agent; nothing
  // after reset_open().
  void answer_open(int32_t fd);
  void reset_open();
  // Requests that reached "wygate_vfs" since the last clear.
  std::vector<vfstest::Vfs_peer::Request> requests() { return peer_->requests(); }
  void clear() { peer_->clear(); }

 private:
  void serve(uint8_t *shm, const vfstest::Vfs_peer::Request &r);

  nwtest::Temp_dir tmp_;
  std::unique_ptr<nw::Agent> agent_;
  vfstest::Vfs_peer *peer_;
  std::mutex lock_;  // guards open_answer_
  std::optional<int32_t> open_answer_;
};

// One TA-to-TA call as the target received it.
struct Fp_call {
  enum Kind { Open, Invoke, Close } kind;
  TEE_UUID uuid;
  uint32_t command;  // Invoke
  uint32_t types;    // Open, Invoke
  Bytes block;       // parameter 0's bytes as they arrived (Open, Invoke)

  uint32_t word(size_t at) const {
    uint32_t v;
    memcpy(&v, block.data() + at, sizeof(v));
    return v;
  }
};

class Fp_ta {
 public:
  // An entry point of the target, on the target's copy of the parameters.
  using Entry = std::function<TEE_Result(uint32_t cmd, uint32_t types, TEE_Param p[4])>;

  static Fp_ta &get();

  // Forgets calls and answers: every open and command then succeeds and
  // leaves the block as it was.
  void reset();
  void on_open(Entry e);
  void on_invoke(Entry e);
  // The TEE's own failure of the next opens or commands, before the target
  // sees them (0: none).
  void fail_open(TEE_Result r);
  void fail_invoke(TEE_Result r);

  std::vector<Fp_call> calls();
  std::vector<Fp_call> invokes();
  int sessions_open();

  // The TEE_* calls of the fixture.
  TEE_Result open(const TEE_UUID *dst, uint32_t types, TEE_Param p[4], TEE_TASessionHandle *s);
  TEE_Result invoke(TEE_TASessionHandle s, uint32_t cmd, uint32_t types, TEE_Param p[4]);
  void close(TEE_TASessionHandle s);

 private:
  // Parameter 0 by copy through `entry`.
  TEE_Result exchange(const Entry &entry, uint32_t cmd, uint32_t types, TEE_Param p[4]);

  std::mutex lock_;  // guards everything below
  std::vector<Fp_call> calls_;
  Entry open_, invoke_;
  TEE_Result open_fail_ = 0, invoke_fail_ = 0;
  std::vector<std::unique_ptr<TEE_UUID>> sessions_;  // the handle is the record's address
};

// An answer of the target to a request: the result word, the data_len
// word, and bytes for the data area (what fits).
Fp_ta::Entry answer(uint32_t result, uint32_t data_len, const Bytes &data = {});
// A vendor TA's answer: result word 0, data_len the block's, and in the
// fpc_command the payload at payload_at and the length word at length_at.
Fp_ta::Entry vendor_answer(uint32_t length_at, uint32_t length, uint32_t payload_at,
                           const Bytes &payload);

Bytes pattern(size_t n, uint8_t seed);

// A test of the client libraries: the normal world names test_fp, the
// target answers every request as it came.
class Fp_test : public ::testing::Test {
 protected:
  void SetUp() override {
    Fp_ta::get().reset();
    nw.use(Test_fp);
  }
  Fp_nw nw;
  Fp_ta &ta = Fp_ta::get();
};

// Standard output while f runs (also printed when a check in f fails).
std::string logged(const std::function<void()> &f);

}  // namespace fptest
