// The test as a TA's loader: a task with the capabilities a TA of the
// standard table receives (its own unbound "tee_server" and "ta_service"
// with all rights, gates that nobody serves for the names it does not use,
// a "ta_ns" of the host's own that answers the image once), "rom/l4re"
// started in it with "ta_ns/<32 hex digits>", and its exit signal.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kta_control.h"
#include "peer.h"
#include "tee_uuid.h"

namespace Ta_test {

constexpr TEE_UUID Test_kta_uuid = {0x01020304, 0x0506, 0x0708,
                                    {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
constexpr TEE_UUID Test_kta_client_uuid = {0x01020304, 0x0506, 0x0708,
                                           {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x81}};
constexpr TEE_UUID Test_driver_uuid = {0x01020304, 0x0506, 0x0708,
                                       {0x99, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x90}};

// The UUID as 32 lower-case hex digits.
std::string uuid_hex(const TEE_UUID &u);

// The TA's parameter buffer as the host attached it.
struct Buffer {
  kern::Cap_idx ds = kern::Cap_invalid;
  kern::Cap_idx sem = kern::Cap_invalid;
  uint8_t *base = nullptr;
  uint64_t size = 0;

  Kta_shared_buffer &hdr() const { return *reinterpret_cast<Kta_shared_buffer *>(base); }
  uint32_t result() const { return hdr().result; }
  // The identity of the memory behind the dataspace.
  uint64_t inode() const;
  // Detaches the host's mapping (before the TA takes the buffer away).
  void detach();
};

class Ta_host {
 public:
  // Starts rom/<rom_image> as the TA of `uuid`; `omit` names a name of the
  // standard table that the TA does not get. With `out_fd` the TA's
  // standard output goes there instead of to the host's.
  Ta_host(const char *rom_image, const TEE_UUID &uuid, const char *omit = nullptr,
          int out_fd = -1);
  ~Ta_host();
  Ta_host(const Ta_host &) = delete;
  Ta_host &operator=(const Ta_host &) = delete;

  kern::Cap_idx tee_server() const { return tee_server_; }
  kern::Cap_idx ta_service() const { return ta_service_; }

  // The TA's exit value; false when none came within `ms` real ms.
  bool exit_value(long *v, int ms = 30000) { return exits_.next(v, ms); }
  // Queries "ta_ns" received, and how many of them it answered with the image.
  int ns_queries() const { return queries_.load(); }
  int ns_answers() const { return answers_.load(); }

  // --- kta_control -----------------------------------------------------------
  // A call on "tee_server" with `words` message words; call_on through
  // another capability to it.
  kern::Msg_tag call(const void *msg, unsigned words) { return call_on(tee_server_, msg, words); }
  kern::Msg_tag call_on(kern::Cap_idx gate, const void *msg, unsigned words);
  kern::Msg_tag call_op(uint32_t op);
  // KTA_CTRL_GET_SHM; on label 0 the buffer is attached into `out`.
  kern::Msg_tag get_shm(Buffer &out);
  // KTA_CTRL_INVOKE_COMMAND with all six words and the given caller.
  kern::Msg_tag invoke(uint64_t context, uint32_t command, const Tee_secure_info &caller = {});
  void quit();

 private:
  void serve_ns();

  kern::test::Exit_listener exits_;
  kern::Cap_idx task_ = kern::Cap_invalid;
  kern::Cap_idx tee_server_ = kern::Cap_invalid;
  kern::Cap_idx ta_service_ = kern::Cap_invalid;
  kern::Cap_idx ns_ = kern::Cap_invalid;
  kern::Cap_idx image_ = kern::Cap_invalid;
  std::string hex_;
  std::thread ns_thread_;
  std::atomic<int> queries_{0};
  std::atomic<int> answers_{0};
  std::vector<kern::Cap_idx> unserved_;
};

}  // namespace Ta_test
