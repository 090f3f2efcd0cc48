// fw_client cmdq-demo: the normal world's command-queue driver runs one
// secure task and one cancel against vq_cmdq.
#include "cmdq_cli.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmdq_task_builder.h"
#include "fw_cmdq.h"

namespace {

// Only the event id varies, so Wait(100) is one 64-bit instruction that holds its thread until
// event 100 is set.
constexpr uint64_t Wait(uint32_t ev) { return cmdq_instruction(CMDQ_OP_WFE, 0, ev, 0x80008001); }
// The demo's buffers lie well above what the other fw_client commands take.
constexpr uint64_t Demo_dram_offset = 0x4000000;

}  // namespace

int cmdq_demo_command(fwc::Nw &nw, const std::string &dir) {
  auto mem = fwc::Sysmem::open(nw);
  if (!mem) {
    fprintf(stderr, "fw_client: no session from %s\n", SYSMEM_SYS_PORT);
    return 1;
  }
  fwc::Pa_arena dram = fwc::dram_arena(nw);
  // Moved before the queue gets the arena, so that the areas open() takes start at or above this
  // offset.
  dram.next = Demo_dram_offset;
  fwc::Cmdq q(nw, *mem, dram, dir);
  if (!q.open()) {
    fprintf(stderr, "fw_client: cannot reach %s\n", CMDQ_PORT);
    return 1;
  }
  // open() fills in page_pa(), so the page can be named only after it has succeeded.
  q.ctl("gce set cookie_page " + std::to_string(q.page_pa()));
  int32_t rc = q.setup();
  printf("fw_client: TZCMD_CMDQ_PATH_RES_SETUP: %d\n", rc);
  if (rc != 0) return 1;
  auto dapc = [&q](uint32_t slot) {
    char b[16];
    // The control reply is decimal text and is printed as hex: "32" shows as 0x20. A reply that is
    // no number parses as 0.
    snprintf(b, sizeof b, "%#lx", strtoul(q.ctl("gce dapc 0 " + std::to_string(slot)).c_str(), nullptr, 10));
    return std::string(b);
  };

  q.task(8, 12, 0x8000, {Wait(100)}, 1, true);
  rc = q.submit();
  printf("fw_client: secure task on thread 8 (scenario 12, engines 0x8000, waits for event 100): %d, progress %u\n",
         rc, q.page_word(CMDQ_COOKIE_PROGRESS));
  // Read between the submit and set_event, while the task is still held by its wait.
  printf("fw_client:   while it waits: DAPC page 0 slots 7-10 = %s %s %s %s\n", dapc(7).c_str(), dapc(8).c_str(),
         dapc(9).c_str(), dapc(10).c_str());
  q.set_event(0, 100);
  bool done = q.wait_exec_count(8, 1, 10000);
  printf("fw_client:   event 100 set: %s, executed count %u; DAPC slots 7-10 = %s %s %s %s\n",
         done ? "completed" : "not completed", q.exec_count(8), dapc(7).c_str(), dapc(8).c_str(), dapc(9).c_str(),
         dapc(10).c_str());

  // Nothing here sets event 500, so the task is still waiting when cancel names the same thread
  // and cookie 1.
  q.task(9, 12, 0, {Wait(500)}, 1, true);
  int32_t sub = q.submit();
  int32_t can = q.cancel(9, 1);
  cmdq_cancel_param c = q.cancel_out();
  printf("fw_client: task on thread 9 waiting for event 500: submit %d, cancel %d: hasReset %u instruction "
         "0x%08x:%08x event value %u pc 0x%x\n",
         sub, can, c.hasReset, c.instr_high, c.instr_low, c.event_value, c.pc);
  // rc is the first submit's result by now; a failed setup has already returned.
  return rc == 0 && done && sub == 0 && can == 0 && c.hasReset == 1 ? 0 : 1;
}
