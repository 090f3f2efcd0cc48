// fw_client: the normal world's drivers as the framework ports see them.
//
// It reaches a framework kernel instance through the instance's "nw" socket:
// it connects to ports (the kernel gives every normal-world client one
// identity), sends kind-0 requests, reads the replies, and answers the
// kind-1 requests a service sends it while handling one of them
// (REE_SERVICE_CMD_ADD and REE_SERVICE_CMD_MUL; the TEE-client requests
// through a Tee_proxy). Tests script the answers:
// a delay, a wrong result, silence.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "../../common/chan.h"
#include "fwk/types.h"
#include "vq_msg.h"

namespace fwc {

class Tee_proxy;

// How the client answers kind-1 requests.
struct Ree_script {
  uint32_t delay_ms = 0;   // system time, before each answer
  int32_t add_bias = 0;    // added to every result: a wrong answer
  int32_t mul_bias = 0;    // added to the products only
  bool silent = false;     // no answer at all
  int short_by = 0;        // the answer is sent this many bytes short
};

class Channel {
 public:
  explicit Channel(fwk::Fd fd) : end_(std::move(fd), false) {}
  // A channel to `port` of the kernel whose normal-world socket is `nw`:
  // the requests that place a thread of the service (REE_SERVICE_CMD_THREAD_CPU,
  // REE_SERVICE_CMD_SEMA_CPU) are carried out there.
  Channel(fwk::Fd fd, std::string port, int nw) : port_(std::move(port)), nw_(nw), end_(std::move(fd), false) {}
  // Waits for the port owner's acceptance; false on hang-up or time-out.
  bool wait_ready(uint32_t ms);
  // The raw message: its bytes as given.
  int send_raw(const void *bytes, size_t len);
  int send(const vq_msg &m);  // 104 + payload_size bytes
  // The next message (at most 4096 bytes): its length, or < 0 (time-out,
  // hang-up with nothing left).
  int receive(void *buf, size_t cap, uint32_t ms);
  // Sends a request and reads messages until its reply: kind-1 requests on
  // the way are answered by the script. The reply's length, or < 0.
  int call(const vq_msg &req, vq_msg *reply, uint32_t ms);
  // Raises semaphore `handle` of the program serving the channel's port, as
  // the normal world's side of a test service's sync test; 0 or an error.
  uint32_t raise_semaphore(uint32_t handle);
  // Events now pending on the channel (fwk::Ev bits), waiting up to ms.
  uint32_t events(uint32_t ms);
  void shutdown_send() { end_.shutdown_send(); }
  Ree_script script;
  uint32_t ree_answered = 0;
  // Answers the TEE-client requests (fw_tee.h); without one they come back
  // as they came.
  Tee_proxy *tee = nullptr;

 private:
  bool answer_ree(const vq_msg &m, int len);
  uint32_t place_thread(const vq_msg &m, uint32_t how);
  std::string port_;
  int nw_ = -1;
  fwk::Chan_end end_;
};

class Nw {
 public:
  // The instance in `dir`; null when its kernel cannot be reached.
  static std::unique_ptr<Nw> open(const std::string &dir);
  // A channel to the port; waits for the port to exist when `wait`.
  std::unique_ptr<Channel> connect(const std::string &port, bool wait = true);
  // The normal world's DRAM, mapped here; null when the kernel has none.
  uint8_t *dram();
  uint64_t dram_pa() const { return dram_pa_; }
  uint64_t dram_size() const { return dram_size_; }

 private:
  fwk::Fd sock_;
  uint8_t *dram_ = nullptr;
  uint64_t dram_pa_ = 0, dram_size_ = 0;
};

// A request message with the given header fields.
vq_msg request(uint32_t session, uint32_t command, uint32_t paramTypes);

}  // namespace fwc
