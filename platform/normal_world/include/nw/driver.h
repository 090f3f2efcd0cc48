// The normal world's TEE driver: its side of Nq_memory, the start-up with
// the gateway, the commands and client requests it posts, and the TEE's own
// requests it hands to the agent.
//
// Start-up: T_GET_NQ_MEMORY hands out a cleared block with the headers of
// NQ_RING_RESP and NQ_RING_FAST written (capacity, index 0). After
// T_GATEWAY_READY the driver reads the 97-byte build tag and only then
// writes the NQ_RING_CMD header, which the tag covered. It then registers
// the file buffer (65, type 8) and the client pool (67, type 2) and asks
// for the TEE's start (66); the echo of 66 means the TEE has started.
//
// Commands go on NQ_RING_CMD followed by the notification interrupt; their
// echoes come back on NQ_RING_RESP in order of completion and are matched
// on command, type and param0. At most capacity - 3 commands are
// outstanding, so NQ_RING_RESP (which also carries the TEE's file request
// and time request) never holds more than capacity - 1 entries: the TEE
// cannot see how far we have read.
//
// TEE requests (68 on NQ_RING_RESP) are answered on NQ_RING_FAST with 68
// and the same type, then the interrupt is raised.
//
// A client never waits for ever (Config::tee_wait_ms): a request waits that
// long at most for the TEE to start, and a watch thread takes the TEE as
// gone (state Failed: every outstanding command and request ends, later
// ones fail at once) when it has made no monitor call for that long while
// commands are outstanding. The gateway's yield threads call the monitor
// every millisecond as long as the gateway lives, so a request that a TA
// works on keeps waiting as long as the TA takes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <deque>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nq_memory.h"
#include "nw/config.h"
#include "nw/tee_request.h"

namespace nw {

class Agent;
class Pool;

class Driver {
 public:
  enum class State : uint8_t { Waiting_gateway, Booting, Started, Failed, Stopped };

  Driver(const Config &cfg, Agent &agent);
  ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  // Ends every wait: requests in flight fail with Communication. Returns
  // once no `done` runs on another thread any more; not to be called from
  // within a `done`.
  void stop();

  // Monitor side, on the monitor's thread; none of them waits.
  std::array<uint64_t, 2> on_get_nq_memory();  // {address, size}
  void on_gateway_ready();
  void on_notify_ree();
  // The TEE's requests that on_notify_ree() took, answered in order (files
  // and time may take a while): the monitor runs it once the TEE's call has
  // its answer.
  void answer_requests();
  void on_boot_failed();
  // Every monitor call of the TEE, whatever its id.
  void on_tee_call();

  State state() const;
  // Waits (real time, bounded) until the state is `s`; false on time-out
  // or when the start-up failed instead.
  bool wait_state(State s, int ms = 10000) const;
  std::string build_tag() const;

  // Posts a command and waits for its echo; false when the TEE failed or
  // the driver stopped.
  bool command(const nq_entry &e, nq_entry *echo = nullptr);
  // One client request through the pool; results land in `r`.
  void client_request(Tee_request &r);
  // The same without waiting: `done` runs with the results once the echo
  // is in (on the thread that drains NQ_RING_RESP, the monitor's), or at
  // once when the request cannot be posted or the TEE fails.
  using Done = std::function<void(Tee_request &)>;
  void client_request_async(Tee_request r, Done done);

  // --- tests: faults and inspection ----------------------------------------
  void corrupt_header(unsigned ring, uint64_t capacity, uint64_t write_index);
  void hold_answers(bool hold);         // take TEE requests, answer them on release
  void surplus_answer(uint64_t type);   // an answer the TEE did not ask for
  std::vector<nq_entry> tee_requests() const;
  uint32_t max_in_flight() const { return max_in_flight_; }
  // Commands and client requests posted and not yet answered.
  size_t outstanding() const;

 private:
  struct Ring {
    uint8_t *base = nullptr;
    uint64_t region = 0;
    uint64_t capacity = 0;
    uint64_t cursor = 0;
    volatile nq_header *hdr() const { return reinterpret_cast<volatile nq_header *>(base); }
    nq_entry *slot(uint64_t i) const {
      return reinterpret_cast<nq_entry *>(base + nq_slot_offset(i));
    }
  };
  struct Pending {
    nq_entry echo{};
    bool done = false;
    // Set for a command nobody waits for: runs with the echo, or with null
    // when the TEE fails or the driver stops.
    std::function<void(const nq_entry *)> then;
  };
  using Key = std::tuple<uint64_t, uint64_t, uint64_t>;  // command, type, param0

  void set_state(State s);
  bool take_place();  // one of the outstanding commands' places
  void command_async(const nq_entry &e, std::function<void(const nq_entry *)> then);
  void boot_script();
  void drain_resp();  // on the monitor's thread: echoes and TEE requests
  void answer(const nq_entry &req);
  void post(Ring &ring, std::mutex &lock, const nq_entry &e);
  void raise();
  void add_pending(const Key &key, Pending *p);  // caller holds lock_
  void completed();   // a run of completions counted in completing_ has ended
  void watch();       // takes a silent TEE as gone

  Config cfg_;
  Agent &agent_;
  uint8_t *nq_ = nullptr, *vfs_ = nullptr, *pool_mem_ = nullptr;
  std::unique_ptr<Pool> pool_;
  uint32_t max_in_flight_ = 1;
  std::counting_semaphore<> in_flight_{0};  // places for outstanding commands

  std::mutex cmd_lock_;   // guards rings_[NQ_RING_CMD] and its slots
  std::mutex fast_lock_;  // guards rings_[NQ_RING_FAST] and its slots
  Ring rings_[NQ_RING_COUNT];  // RESP: only the monitor's thread (on_notify_ree)

  mutable std::mutex lock_;  // guards everything below
  mutable std::condition_variable cv_;
  State state_ = State::Waiting_gateway;
  bool gateway_ready_ = false;
  std::deque<nq_entry> to_answer_;  // TEE requests for answer_requests()
  std::string tag_;
  std::multimap<Key, Pending *> pending_;
  // Completions taken out of pending_ whose `then` runs outside lock_ (set_state(),
  // drain_resp()); stop() waits for none to be left.
  unsigned completing_ = 0;
  std::vector<nq_entry> tee_requests_;
  bool hold_ = false;
  std::vector<nq_entry> held_;
  bool resp_invalid_logged_ = false;
  // Layer clock (us): since when commands have been outstanding without a
  // break.
  uint64_t busy_since_us_ = 0;
  std::atomic<uint64_t> last_tee_call_us_{0};  // the TEE's last monitor call

  std::thread boot_thread_, watch_thread_;
};

}  // namespace nw
