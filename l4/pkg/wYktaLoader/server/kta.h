// KtaMgmt::wYkta: the agent of a TA that this loader launched, listed in
// Global::kta_list by the TA's UUID, and KtaMgmt::Kta_bridge, a TA-to-TA
// bridge whose target it is.
//
// References (Kta_agent) are held by the sessions on the TA, the bridges to
// it, its keep-alive reference and short ones of calls in progress. The
// thread whose drop is the last tears the TA down:
//   (1) unlist the agent;
//   (2) remove the bridges whose source it is (one pass under scan_lock),
//       dropping their targets' references; targets left without any are
//       torn down after the pass;
//   (3) unless the TA has ended: (3A) KTA_CTRL_RELEASE_SHM, (3B)
//       KTA_CTRL_QUIT, (3C) about one second for the exit signal, (3D)
//       otherwise terminate the task;
//   (4) drop the task; (5) drop the buffer record; (6) free the agent.
#pragma once

#include "app_task.h"
#include "kern/low_arena.h"
#include "kta_agent.h"
#include "toolbox/dict.h"

namespace KtaMgmt {

class wYkta : public kern::Low_alloc, public Kta_agent, public ToolBox::DictItem<TEE_UUID> {
 public:
  // (3A) and (3B) are bounded: a TA that does not take them in this time is
  // killed all the same.
  static constexpr uint64_t Teardown_send_us = 1000000;

  // Launches the TA, fetches and attaches its buffer and lists the agent
  // (count 0). Null when the TA cannot be launched or attached. Called with
  // the UUID's semaphore held, after a lookup found no agent.
  static wYkta *create(const TEE_UUID &uuid);

  // The listed agent of `uuid` with a reference taken, or null. An agent
  // whose last reference has gone counts as absent.
  static wYkta *find_get(const TEE_UUID &uuid);

  // Drops a reference; the last one tears the TA down.
  static void put(wYkta *agent);

  ~wYkta() override;

  // TA_FLAG_KEEP_ALIVE of the TA's manifest.
  bool should_keep_alive() override;
  // False once the TA has exited or its task was terminated.
  bool reachable() const override;

  KtaLoader::App_task *task() const { return task_.get(); }
  bool is_driver() const { return task_->is_driver(); }

 private:
  wYkta(KtaLoader::Task_ref task, kern::Cap_idx gate, const TEE_UUID &uuid);
  void attach_buffer();

  KtaLoader::Task_ref task_;
  bool listed_ = false;  // made in full and put into Global::kta_list
};

// A TA-to-TA bridge: the source TA holds no reference, the bridge holds one
// on the target. The bridge id is the record's address.
struct Kta_bridge : kern::Low_alloc, ToolBox::DictItem<int64_t> {
  Kta_bridge() { key = int64_t(reinterpret_cast<uintptr_t>(this)); }
  wYkta *source = nullptr;
  wYkta *target = nullptr;
};

}  // namespace KtaMgmt
