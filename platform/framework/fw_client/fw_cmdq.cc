/*
 * Drives the secure command queue through four areas of normal-world DRAM: three message parts and
 * one page of counters. open() takes, clears and registers them, then connects to the port, so it
 * must succeed before the message or the page is used. A command fills the message in place, sends
 * only the handles and sizes, and reads its result back from the same memory. Test controls such
 * as set_event travel apart from this, as text lines on the kernel's control socket.
 */
#include "fw_cmdq.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "cmdq_iwc_build.h"
#include "vq_sysmem_proto.h"

namespace fwc {

// Sends one line and reads back a 4-byte length and that many bytes of text. A failed transfer
// gives the text "error: ctl", so callers compare strings.
std::string ctl_exchange(int fd, const std::string &cmd) {
  std::string line = cmd + "\n";
  if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) return "error: ctl";
  uint32_t len = 0;
  size_t got = 0;
  // A stream socket may return fewer bytes than asked, so both reads loop until complete.
  while (got < 4) {
    ssize_t n = ::read(fd, reinterpret_cast<char *>(&len) + got, 4 - got);
    if (n <= 0) return "error: ctl";
    got += size_t(n);
  }
  std::string s(len, '\0');
  got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, s.data() + got, len - got);
    if (n <= 0) return "error: ctl";
    got += size_t(n);
  }
  return s;
}

std::string kernel_ctl(const std::string &dir, const std::string &cmd) {
  fwk::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = dir + "/ctl";
  if (!fd.ok() || path.size() >= sizeof a.sun_path) return "error: ctl";
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return "error: ctl";
  return ctl_exchange(fd.get(), cmd);
}

bool Cmdq::open() {
  if (!nw_.dram()) return false;
  struct Area {
    uint64_t *pa;
    uint32_t *handle;
    uint64_t bytes;
  } areas[] = {{&msg_pa_, &msg_h_, CMDQ_IWC_MESSAGE_BYTES},
               {&ex_pa_, &ex_h_, CMDQ_IWC_MESSAGE_EX_BYTES},
               {&ex2_pa_, &ex2_h_, sizeof(cmdq_iwc_message_ex2)},
               {&page_pa_, &page_h_, 4096}};
  for (Area &a : areas) {
    // Registration works in whole pages: 5000 bytes become 8192.
    uint64_t bytes = (a.bytes + 4095) & ~uint64_t{4095};
    *a.pa = dram_.take(bytes);
    if (!*a.pa) return false;
    // Cleared before it is registered, so the service does not find old DRAM contents in it.
    memset(area(*a.pa), 0, bytes);
    *a.handle = mem_.register_range(TZCMD_MEM_SHAREDMEM_REG, *a.pa, bytes);
    if (!*a.handle) return false;
  }
  ch_ = nw_.connect(CMDQ_PORT);
  return ch_ && ch_->wait_ready(ms_);
}

uint32_t Cmdq::page_word(uint32_t offset) {
  uint32_t v;
  memcpy(&v, page() + offset, 4);
  return v;
}

bool Cmdq::wait_exec_count(uint32_t thread, uint32_t count, uint32_t real_ms) {
  // Real time, unlike the channel's time-outs, which count system time.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
  // The count is tested before the clock, so a count already reached succeeds even with a limit of
  // 0.
  while (exec_count(thread) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

int32_t Cmdq::command(uint32_t cmd) {
  vq_msg req = request(0, cmd, 0x01010101);
  req.params[0].value = {msg_h_, CMDQ_IWC_MESSAGE_BYTES};
  req.params[1].value = {ex_h_, CMDQ_IWC_MESSAGE_EX_BYTES};
  req.params[2].value = {ex2_h_, sizeof(cmdq_iwc_message_ex2)};
  // The page's entry carries the low 32 bits of its address where the others carry a size.
  req.params[3].value = {page_h_, uint32_t(page_pa_)};
  vq_msg rep;
  int n = ch_ ? ch_->call(req, &rep, ms_) : -1;
  if (n < 0) return n;
  // The service's result lies in the shared message, not in rep; a negative n is a channel error
  // instead.
  return msg().response;
}

int32_t Cmdq::cancel(uint32_t thread, uint32_t cookie, bool throw_aee) {
  cmdq_iwc_fill_cancel(&msg(), thread, cookie, throw_aee);
  return command(TZCMD_CMDQ_CANCEL_TASK);
}

cmdq_cancel_param Cmdq::cancel_out() {
  cmdq_cancel_param c;
  // The results overlay the start of the message, so copy them out before the next command is
  // filled in.
  memcpy(&c, &msg(), sizeof c);
  return c;
}

int32_t Cmdq::release(uint32_t thread) {
  // Only the thread is set; the other fields keep what the last command left.
  msg().thread = thread;
  return command(TZCMD_CMDQ_PATH_RES_RELEASE);
}

void Cmdq::task(uint32_t thread, uint32_t scenario, uint64_t engines, const std::vector<uint64_t> &body,
                uint32_t cookie, bool reset, uint32_t type) {
  cmdq_iwc_fill_task(msg(), thread, scenario, engines, body, cookie, reset, type);
}

bool Cmdq::set_event(uint32_t instance, uint32_t event) {
  return ctl("gce event " + std::to_string(instance) + " " + std::to_string(event)) == "ok";
}

}  // namespace fwc
