// "ta_manager" (KtaMgmt::Kta_manager_server): TA-to-TA bridges, the lookup
// of a driver TA by its driver id, and the hand-out of a TA's service gate
// to a driver TA that the TA has opened. Protocol: kta_manager_protocol.h.
//
// Each TA task gets a port of its own: a gate bound to the manager's thread
// whose label is the port, mapped into the TA as "ta_manager". The port
// names the task it was made for, so every request is known to come from
// that TA: the source of a bridge is the sender (a source UUID that is not
// the sender's is refused with -22), only a bridge's source closes it, and
// the driver that asks for a service gate is the sender.
//
// The port goes with the task's slots (terminate). Its gate is destroyed at
// once; the port object itself is freed by the manager's thread after the
// request it may be serving, so that no thread ever waits for the manager
// (which may be waiting for a launch or for a teardown's terminate).
//
// Requests are served one at a time. OPEN_BRIDGE may launch the target,
// CLOSE_BRIDGE and the end of any request may tear a TA down; both run on
// the manager's thread. The manager never holds a per-UUID semaphore: the
// TA that opens a bridge holds the target's around the request.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app_task.h"
#include "kern/registry.h"
#include "server.h"
#include "tee_uuid.h"

namespace KtaMgmt {

class wYkta;
class Kta_manager_port;

class Kta_manager_server {
 public:
  // The port of `task` (its manifest copied already), made with the
  // manager and its thread at first use; its gate is the TA's "ta_manager".
  // Raises KtaLoader::Runtime_error -12 when the thread or the gate cannot
  // be made; the next use tries again.
  static std::unique_ptr<KtaLoader::Task_port> open_port(const KtaLoader::App_task &task);

  // One request that came through `sender`'s port.
  kern::Msg_tag dispatch(const Kta_manager_port &sender, kern::Msg_tag tag, kern::Ipc_stream &ios);

  // Unregisters a port (its gate goes); the manager's thread frees it.
  void close_port(Kta_manager_port *port);
  // Frees the ports closed so far; on the manager's thread, as the last
  // step of every request.
  void reap();

 private:
  Kta_manager_server() = default;
  static Kta_manager_server &instance();

  kern::Msg_tag open_bridge(const Kta_manager_port &sender, kern::Ipc_stream &ios);
  kern::Msg_tag close_bridge(const Kta_manager_port &sender, kern::Ipc_stream &ios);
  kern::Msg_tag query_driver_uuid(kern::Ipc_stream &ios);
  kern::Msg_tag get_ta_service(const Kta_manager_port &sender, kern::Ipc_stream &ios);

  // A slot of the manager's own that holds the capability of the last
  // reply; touched by the manager's thread only.
  kern::Cap_idx answer_slot();
  void drop_answer();

  KtaLoader::Server *server_ = nullptr;  // the manager's thread; lives as long as the program
  std::mutex retired_lock_;                   // guards retired_
  std::vector<Kta_manager_port *> retired_;   // unregistered, not yet freed
  kern::Cap_idx answer_ = kern::Cap_invalid;  // dropped at the next request
};

// The port of one TA task. It names the task only to recognise the TA's
// agent and bridges; it never reaches the task through the pointer.
class Kta_manager_port : public kern::Server_object {
 public:
  Kta_manager_port(Kta_manager_server &mgr, const KtaLoader::App_task &task)
      : mgr_(mgr), task_(&task), uuid_(task.cfg.uuid), driver_(task.is_driver()) {}

  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

  // True when `agent` is the agent of this port's task.
  bool names(const wYkta &agent) const;
  const TEE_UUID &uuid() const { return uuid_; }
  bool driver() const { return driver_; }

 private:
  Kta_manager_server &mgr_;
  const KtaLoader::App_task *task_;
  TEE_UUID uuid_;
  bool driver_;
};

}  // namespace KtaMgmt
