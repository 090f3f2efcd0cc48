// KtaLoader::App_task: one TA task. It is the TA's parent (its gate receives
// the TA's exit signal, served on Global::exception_server), it owns the
// TA's capabilities, and terminate ends the TA.
//
// The launch makes the task and fills it (kernel objects, registrations,
// manifest, program start); the agent of the TA keeps the only long-lived
// reference.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "kern/registry.h"
#include "server.h"
#include "ta_cfg.h"

namespace KtaLoader {

struct Cap_table_entry;
struct Static_ta_caps;

// Something the launch made for the TA besides its kernel objects, which
// goes with the TA's slots: the TA's own ports to "ta_ns" and to
// "ta_manager".
struct Task_port {
  virtual ~Task_port() = default;
  virtual kern::Cap_idx gate() const = 0;
};

class App_task : public kern::Server_object {
 public:
  enum State : uint32_t { Initializing = 0, Running = 1, Exited = 2 };

  // wait_exit: up to this many tries of 1 ms, about one second in all.
  static constexpr int Exit_wait_tries = 1000;
  static constexpr int Exit_wait_timed_out = 16;

  // Allocates the ten slots, takes the two factories and registers the
  // object on `server` (its gate becomes the object capability). Raises
  // Runtime_error (-12 with the slot's text) when a slot is short.
  explicit App_task(Server &server);
  ~App_task() override;

  // References: the launch takes the first; the last drop releases the task
  // (terminating it first if that has not happened).
  void get();
  void put();

  // Makes the TA's region map, control and service gates, log and
  // scheduler proxy through the factories, and registers the TA with the
  // storage server and, for an eSE TA, the eSE server (cfg must be filled).
  // Raises Runtime_error with the failed creation's code and text.
  void init_objects();
  // The manifest at debug level, one field a line.
  void print_manifest() const;

  // A launch of `uuid` waits here while an earlier task of that UUID has
  // registrations that its terminate has not undone yet: the servers keep
  // one client per UUID, so the old instance's unregistration would
  // otherwise remove the new one's.
  static void wait_unregistered(const TEE_UUID &uuid);
  // Launches waiting there now (tests).
  static unsigned launches_waiting();

  // The parent protocol (label 0x4002): signal 0 is the TA's exit (state
  // Exited and the exit value, unless the loader has terminated the task).
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

  // Ends the TA: undoes its registrations, deletes its kernel objects and
  // unregisters the task's gate. At most once; later calls return at once.
  void terminate();

  // Waits about one second for the exit signal: 0 when it came, else
  // Exit_wait_timed_out.
  int wait_exit();

  State state() const { return State(state_.load()); }
  void set_state(State s) { state_.store(s); }
  bool terminated() const;
  uint64_t exit_value() const { return exit_value_.load(); }
  bool is_driver() const { return cfg.ta_type == TA_TYPE_DRIVER; }

  // A slot of the caller's own holding the TA's control gate, or
  // Cap_invalid once the task is terminated (or no slot is free). The agent
  // calls the TA through this copy, so that the slot it names stays its own
  // after terminate has freed the task's slots.
  kern::Cap_idx copy_ctrl_gate() const;
  // The same for the TA's service gate ("ta_service"), which the TA manager
  // hands to a driver TA that the TA has opened.
  kern::Cap_idx copy_service_gate() const;

  // Owned capability slots; each is released (the object deleted where the
  // loader may delete it) by terminate, or at the latest with the task.
  kern::Cap_idx task_cap = kern::Cap_invalid;
  kern::Cap_idx thread_cap = kern::Cap_invalid;
  kern::Cap_idx ctrl_gate = kern::Cap_invalid;     // the TA's "tee_server"
  kern::Cap_idx service_gate = kern::Cap_invalid;  // the TA's "ta_service"
  kern::Cap_idx rm_cap = kern::Cap_invalid;
  kern::Cap_idx log_cap = kern::Cap_invalid;
  kern::Cap_idx sched_cap = kern::Cap_invalid;
  kern::Cap_idx vfs_cap = kern::Cap_invalid;       // "sst_vfs"
  kern::Cap_idx rpmb_cap = kern::Cap_invalid;      // "sst_rpmb"
  kern::Cap_idx ese_cap = kern::Cap_invalid;       // "ese_client"

  kern::Cap_idx mem_factory = kern::Cap_invalid;   // the memory allocator, when it is a factory
  kern::Cap_idx kernel_factory = kern::Cap_invalid;

  // Registrations made by the launch, undone by terminate.
  bool vfs_registered = false;
  bool rpmb_registered = false;
  bool ese_allocated = false;

  Ta_cfg cfg{};  // the task's copy of the manifest

  // This UUID's row of the static capability table, or null; names chosen
  // by ta_flags (none in this system).
  const Static_ta_caps *static_caps = nullptr;
  const Cap_table_entry *flag_caps = nullptr;
  // The TA's "ta_ns" and "ta_manager"; released with the slots.
  std::unique_ptr<Task_port> ns_port;
  std::unique_ptr<Task_port> mgr_port;

 protected:
  // Step 1 of terminate: the storage and eSE registrations that the launch
  // made for this TA, in the order RPMB, file client, eSE.
  virtual void unregister_clients();

 private:
  void release_slots();
  void note_registrations();
  void registrations_undone();

  // The registry of the server the task is registered on. Not the server
  // itself: the exception server is a static object, which may be gone at
  // program exit while its thread still runs a dispatch; its registry
  // lives as long as the program.
  kern::Registry &registry_;
  std::atomic<uint32_t> state_{Initializing};
  std::atomic<uint64_t> exit_value_{0};
  sem_t exit_sem_;  // posted once when the exit signal arrives
  // Guards refs_, terminated_, registered_, and the slot fields once the
  // task is shared (terminate releases them under it).
  mutable std::mutex lock_;
  int64_t refs_ = 0;
  bool terminated_ = false;
  bool registered_ = false;
  bool registrations_pending_ = false;  // listed for wait_unregistered
};

// One factory call whose message is already in the registers and whose
// reply carries the new object into `slot`. Raises Runtime_error with
// -2000 minus the IPC error, or the negative reply label, and `text`.
void create_object(kern::Cap_idx factory, kern::Msg_tag tag, kern::Cap_idx slot, const char *text);

// A counted reference to a task.
class Task_ref {
 public:
  Task_ref() = default;
  explicit Task_ref(App_task *t) : t_(t) {
    if (t_) t_->get();
  }
  Task_ref(const Task_ref &o) : Task_ref(o.t_) {}
  Task_ref(Task_ref &&o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  Task_ref &operator=(Task_ref o) noexcept {
    std::swap(t_, o.t_);
    return *this;
  }
  ~Task_ref() { reset(); }
  void reset() {
    if (t_) std::exchange(t_, nullptr)->put();
  }
  App_task *get() const { return t_; }
  App_task *operator->() const { return t_; }
  explicit operator bool() const { return t_ != nullptr; }

 private:
  App_task *t_ = nullptr;
};

}  // namespace KtaLoader
