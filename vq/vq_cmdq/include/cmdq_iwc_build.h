// How the normal-world driver fills a cmdq_iwc_message, written once for
// fw_client's driver and the service's tests.
#pragma once

#include <cstring>
#include <vector>

#include "cmdq_iwc.h"

// A task of `thread`: the stream `body`, then the driver's end of command
// and final jump; no metadata, no readback, no extension messages.
inline void cmdq_iwc_fill_task(cmdq_iwc_message &m, uint32_t thread, uint32_t scenario, uint64_t engines,
                               const std::vector<uint64_t> &body, uint32_t cookie, bool reset, uint32_t type = 0) {
  std::vector<uint64_t> s = body;
  s.push_back(cmdq_instruction_eoc());
  s.push_back(cmdq_instruction_driver_jump());
  if (s.size() * 8 > sizeof m.command) s.resize(sizeof m.command / 8);
  m.thread = thread;
  m.scenario = scenario;
  m.dapc_engines = engines;
  m.command_size = uint32_t(s.size() * 8);
  memcpy(m.command, s.data(), s.size() * 8);
  m.wait_cookie = cookie;
  m.reset_exec = reset;
  m.metadata_count = 0;
  m.task_type = type;
  m.readback_flags = 0;
  m.readback_count = 0;
  m.ext_flags = 0;
  m.sec_status = {};
}

// The inputs of a cancel, at the start of the message.
inline void cmdq_iwc_fill_cancel(void *message, uint32_t thread, uint32_t cookie, bool throw_aee) {
  auto *c = static_cast<cmdq_cancel_param *>(message);
  c->thread = thread;
  c->wait_cookie = cookie;
  c->throwAEE = throw_aee;
}
