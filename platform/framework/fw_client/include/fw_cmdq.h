// The normal world's command-queue driver, as fw_client plays it against
// vq_cmdq on "com.halvorn.velquin.cmdq": the cmdq_iwc_message, its
// extension messages and the shared thread-cookie page in the normal world's
// DRAM, each registered with the memory service; the port's commands; the
// response word read back from the message; the completion read from the
// cookie page (the executed count of each thread at 256 + 4 x thread).
//
// Other engines of the SoC (display, image processing) set the events that
// secure tasks wait for; on the host the driver asks the kernel's engine
// model for them over its control socket (`gce event`).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmdq_iwc.h"
#include "fw_client.h"
#include "fw_sysmem.h"

namespace fwc {

// One control command to the kernel of `dir`, its reply text.
std::string kernel_ctl(const std::string &dir, const std::string &cmd);
// The same on a connected control socket.
std::string ctl_exchange(int fd, const std::string &cmd);

class Cmdq {
 public:
  Cmdq(Nw &nw, Sysmem &mem, Pa_arena &dram, std::string dir, uint32_t ms = 10000)
      : nw_(nw), mem_(mem), dram_(dram), dir_(std::move(dir)), ms_(ms) {}
  // The four areas taken from DRAM and registered, the port connected.
  bool open();

  cmdq_iwc_message &msg() { return *reinterpret_cast<cmdq_iwc_message *>(area(msg_pa_)); }
  uint8_t *ex() { return area(ex_pa_); }
  cmdq_iwc_message_ex2 &ex2() { return *reinterpret_cast<cmdq_iwc_message_ex2 *>(area(ex2_pa_)); }
  uint8_t *page() { return area(page_pa_); }
  uint64_t page_pa() const { return page_pa_; }
  uint32_t page_word(uint32_t offset);
  uint32_t exec_count(uint32_t thread) { return page_word(CMDQ_COOKIE_EXEC_CNT + 4 * thread); }
  // Polls the cookie page until the thread has executed `count` tasks.
  bool wait_exec_count(uint32_t thread, uint32_t count, uint32_t real_ms);

  // The response word after the command (or the transport's error).
  int32_t command(uint32_t cmd);
  int32_t setup() { return command(TZCMD_CMDQ_PATH_RES_SETUP); }
  int32_t submit() { return command(TZCMD_CMDQ_SUBMIT_TASK); }
  int32_t cancel(uint32_t thread, uint32_t cookie, bool throw_aee = false);
  cmdq_cancel_param cancel_out();
  int32_t release(uint32_t thread);
  // The stream `body`, then end of command and the driver's final jump.
  void task(uint32_t thread, uint32_t scenario, uint64_t engines, const std::vector<uint64_t> &body, uint32_t cookie,
            bool reset, uint32_t type = 0);
  // An event another engine sets.
  bool set_event(uint32_t instance, uint32_t event);
  std::string ctl(const std::string &cmd) { return kernel_ctl(dir_, cmd); }
  // A buffer in DRAM (readback targets): its physical address, or 0.
  uint64_t take(uint64_t len) { return dram_.take(len); }
  uint8_t *area(uint64_t pa) { return nw_.dram() + (pa - nw_.dram_pa()); }

 private:
  Nw &nw_;
  Sysmem &mem_;
  Pa_arena &dram_;
  std::string dir_;
  uint32_t ms_;
  std::unique_ptr<Channel> ch_;
  uint64_t msg_pa_ = 0, ex_pa_ = 0, ex2_pa_ = 0, page_pa_ = 0;
  uint32_t msg_h_ = 0, ex_h_ = 0, ex2_h_ = 0, page_h_ = 0;
};

}  // namespace fwc
