// Scripted peers of the TA-to-TA client, in the test's own process: the
// loader's "ta_mutex" and "ta_manager" and one target TA's "tee_server".
// Each serves a gate of its own on a thread of its own, records what it
// received and answers what it is told. At every request of an open or a
// close they also note whether the target UUID's semaphore was held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kern/registry.h"
#include "kta_control.h"
#include "tee_uuid.h"

namespace Client_test {

std::string key(const TEE_UUID &u);

// A server object on a fresh gate, served by a thread of its own that lives
// as long as the process.
class Fake_peer : public kern::Server_object {
 public:
  kern::Cap_idx gate() const { return gate_; }

 protected:
  void start();

 private:
  kern::Cap_idx gate_ = kern::Cap_invalid;
};

// "ta_mutex": one semaphore (free when made) per UUID, or a refusal.
class Fake_mutex : public Fake_peer {
 public:
  Fake_mutex() { start(); }
  // Requests for `uuid` are answered `label` (0: its semaphore).
  void answer(const TEE_UUID &uuid, int64_t label);
  // The semaphore handed out for `uuid` (Cap_invalid before).
  kern::Cap_idx sem(const TEE_UUID &uuid);
  // True when the semaphore of `uuid` is taken now.
  bool held(const TEE_UUID &uuid);
  int requests(const TEE_UUID &uuid);
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  std::mutex lock_;  // guards the maps
  std::map<std::string, kern::Cap_idx> sems_;
  std::map<std::string, int64_t> labels_;
  std::map<std::string, int> requests_;
};

// One request the fake manager received.
struct Mgr_event {
  uint32_t op;
  TEE_UUID source, target;  // open
  uint64_t bridge;          // close; the id answered to an open
  bool uuid_sem_held;       // the target's semaphore at that moment (open, close)
  uint32_t driver_id;       // driver query
};

class Fake_target;

// "ta_manager": bridges to the fake target (which then serves as the UUID
// asked for); ids count up from 0x100. Driver queries find the drivers
// added, others get -2.
class Fake_manager : public Fake_peer {
 public:
  Fake_manager(Fake_mutex &mutex, Fake_target &target) : mutex_(mutex), target_(target) { start(); }
  // Opens to `target` are refused with `label` and `words` words of `word0`.
  void refuse(const TEE_UUID &target, int64_t label, unsigned words, uint64_t word0);
  // KTA_MGR_QUERY_DRIVER_UUID of `id` answers `uuid`.
  void add_driver(uint32_t id, const TEE_UUID &uuid);
  std::vector<Mgr_event> events();
  void clear();
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  struct Refusal {
    int64_t label;
    unsigned words;
    uint64_t word0;
  };
  Fake_mutex &mutex_;
  Fake_target &target_;
  std::mutex lock_;  // guards the fields below
  std::map<std::string, Refusal> refusals_;
  std::map<uint32_t, TEE_UUID> drivers_;
  std::map<uint64_t, TEE_UUID> open_;  // bridge -> target
  std::vector<Mgr_event> events_;
  uint64_t next_ = 0x100;
};

// One kta_control request the fake target received.
struct Ta_event {
  uint32_t op;
  uint64_t context;  // open: the one answered; invoke, close: the one received
  uint32_t command;
  Tee_secure_info caller;
  uint32_t paramTypes;
  bool uuid_sem_held;  // the semaphore of the UUID set with serve_as
  bool buffer_held;    // its buffer semaphore (taken by the caller around an exchange)
  std::vector<uint8_t> ref0;  // open, invoke: parameter 0's bytes when it is a memory reference
};

// A target TA's "tee_server" with a 4096-byte buffer. Open and invoke write
// `result` to the buffer, add 1 to value outputs and inouts and answer
// `label` (0 by default); a zero result of an open gives the next context.
class Fake_target : public Fake_peer {
 public:
  static constexpr uint64_t Buffer_size = 4096;
  explicit Fake_target(Fake_mutex &mutex) : mutex_(mutex) { start(); }
  void serve_as(const TEE_UUID &uuid);
  void script(uint32_t op, int64_t label, uint32_t result);
  void reset();
  std::vector<Ta_event> events();
  std::vector<uint32_t> ops();
  // Replies of GET_SHM with this label (0: the buffer).
  void shm_answer(int64_t label);
  // The next open or invoke reports memory reference slot `i` `grow` bytes
  // larger than it was given.
  void grow(unsigned i, uint32_t grow);
  // An open (op KTA_CTRL_OPEN_SESSION, command 0) or an invoke of `command`
  // answers TEE result `result` and, instead of the a + 1 of value outputs,
  // `a` (as a driver answers).
  void command_answer(uint32_t op, uint32_t command, uint32_t result, uint32_t a);
  // Runs on the target's thread at every invoke, before its answer.
  void on_invoke(std::function<void(uint32_t command)> hook);
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  void run_entry(uint32_t op, uint32_t command = 0);
  Fake_mutex &mutex_;
  std::mutex lock_;  // guards the fields below
  TEE_UUID uuid_{};
  std::map<uint32_t, std::pair<int64_t, uint32_t>> script_;
  std::vector<Ta_event> events_;
  int64_t shm_label_ = 0;
  int grow_slot_ = -1;
  uint32_t grow_by_ = 0;
  std::map<uint64_t, std::pair<uint32_t, uint32_t>> commands_;  // op << 32 | command -> result, a
  std::function<void(uint32_t)> on_invoke_;
  uint64_t next_context_ = 0xC0;
  kern::Cap_idx ds_ = kern::Cap_invalid, sem_ = kern::Cap_invalid;
  uint8_t *buf_ = nullptr;
};

// The three peers, named "ta_mutex" and "ta_manager" in this process's table
// (made once per process).
struct Peers {
  Fake_mutex mutex;
  Fake_target target{mutex};
  Fake_manager manager{mutex, target};
};
Peers &peers();

}  // namespace Client_test
