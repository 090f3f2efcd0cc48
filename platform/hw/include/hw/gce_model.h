// Model of the SoC's command-queue engine (instances D at 0x1E980000 and M
// at 0x1E990000), the device access control pages, the image-processing
// pages and the display statistics registers that its secure streams touch.
//
// The model is reached the way the secure service reaches the hardware:
// through the secure-IO regions of the framework kernel (region 1 instance
// D, 18 instance M, 5 the device access control pages (page 1 at 0x1000), 7 and 4 the
// image-processing pages). Each engine keeps the register map of its
// window; per hardware thread t the registers at 0x100 + 0x80 t:
//
//   +0x100 reset     write 1; reads 1 until the model has reset the thread
//                    (for ever under the reset hang switch)
//   +0x104 enable    1 runs the thread from its PC
//   +0x108 suspend   1 stops the thread between instructions; status bit 1
//                    says it has stopped (never, under the suspend hang)
//   +0x120 PC, +0x124 END (engine words: address = value x 8 - 0x40000000)
//   +0x128 executed count, one more per end-of-command instruction
//
// An executor per thread runs the stream from physical memory. It runs at
// once, in the caller's thread, whenever something may let it go on (enable,
// resume, an event set) and stops when the thread waits for an event that is
// not set, polls a value that has not come, reaches END, is suspended, or
// has run Max_steps instructions in one go. The engine's IO virtual
// addresses of the secure command-buffer pool map to its physical ones;
// every other address is physical.
//
// What the instruction set leaves to the model (see docs/hw.md):
//   op 0x04  stores the low word of register 32 + (arg_b & 0x1F) at the
//            address in the named register, then adds 4 to that register
//   op 0x80  with bit 1 of the offset the address is (register << 16) |
//            offset; without it register + offset
//   conditions of 0xB0/0xB1: 0 equal, 1 not equal, 2 greater or equal,
//            3 less or equal, 4 greater, 5 less
//   end of command: the executed count grows and is mirrored into the
//            cookie page (when set) at 256 + 4 x thread
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace hw {

// The register file of the engines and the pages, as a window of shared
// memory: the framework kernel, which hosts the model, puts it in the
// physical map (device page Gce_window_pa), and the system-call library of a
// program answers family 6 op 22 from it in process. A write is stored in the
// window at once and queued in the ring for the model, which carries out what
// it sets going (reset, suspend, enable, device access control history) when
// the doorbell rings; a read is the window's word. So the service's poll
// loops cost no system call.
struct Gce_window {
  static constexpr uint32_t Ring = 256;
  uint32_t doorbell;
  uint32_t head, tail;  // the program adds writes at head, the model takes them at tail
  uint32_t fail;        // the fail switch: every access fails
  struct Entry {
    uint32_t region, offset, value, pad;
  } ring[Ring];
  uint32_t regs[2][1024];  // instances D, M
  uint32_t dapc[2][1024];  // pages 0, 1
  uint32_t isp[2][1024];   // regions 7, 4
  uint8_t events[2][1024];
};
inline constexpr uint64_t Gce_window_pa = 0x1E000000;
inline constexpr uint32_t Gce_window_bytes = 0x8000;
static_assert(sizeof(Gce_window) <= Gce_window_bytes);

// One access to the window as the kernel checks it: 0, or -2 where no
// register is. Reading the event value (0x64) answers the selected event's.
inline int gce_window_access(Gce_window *w, uint32_t region, bool write, uint32_t offset, uint32_t *value) {
  if (offset % 4) return -2;
  uint32_t *word = nullptr;
  if (region == 1 || region == 18) {
    uint32_t inst = region == 18 ? 1 : 0;
    if (offset >= 0x1000) return -2;
    if (!write && offset == 0x64) {
      *value = w->events[inst][w->regs[inst][0x60 / 4] % 1024];
      return 0;
    }
    word = &w->regs[inst][offset / 4];
  } else if (region == 5) {
    if (offset >= 0x2000 || (offset & 0xFFF) / 4 >= 424) return -2;
    word = &w->dapc[offset >> 12][(offset & 0xFFF) / 4];
  } else if (region == 7 || region == 4) {
    if (offset >= 0x1000) return -2;
    word = &w->isp[region == 4 ? 1 : 0][offset / 4];
  } else {
    return -2;
  }
  if (write) __atomic_store_n(word, *value, __ATOMIC_SEQ_CST);
  else *value = __atomic_load_n(word, __ATOMIC_SEQ_CST);
  return 0;
}

// Physical memory as the engine reaches it; false where nothing is.
struct Gce_memory {
  std::function<bool(uint64_t pa, void *out, uint32_t len)> read;
  std::function<bool(uint64_t pa, const void *in, uint32_t len)> write;
};

class Gce_model {
 public:
  static constexpr uint64_t Engine_d = 0x1E980000, Engine_m = 0x1E990000;
  static constexpr uint64_t Dapc_page0 = 0x1E820000, Dapc_page1 = 0x1E821000;
  static constexpr uint32_t Dapc_slots = 424;
  static constexpr uint64_t Isp_page7 = 0x15021000, Isp_page4 = 0x15022000;
  static constexpr uint32_t Threads = 16;
  static constexpr uint32_t Events = 1024;
  static constexpr uint64_t Max_steps = 1000000;  // instructions per run of one thread
  static constexpr uint64_t Default_pool_pa = 0x4F000000, Default_pool_iova = 0x70000000;
  static constexpr uint64_t Default_pool_size = 0xF0000;

  // Over a window of shared memory, or (null) one of its own.
  explicit Gce_model(Gce_memory mem, Gce_window *window = nullptr);

  // Family 6 op 22 in the caller's thread: 0 or a negative status.
  int secio(uint32_t region, bool write, uint32_t offset, uint32_t *value);
  // Carries out the writes programs queued in the window's ring.
  void drain();
  Gce_window *window() { return win_; }
  // An engine write from the outside world (another engine setting an event).
  void set_event(uint32_t instance, uint32_t event);

  // --- the secure command-buffer pool (family 6 op 21) ---
  uint64_t pool_pa = Default_pool_pa, pool_iova = Default_pool_iova, pool_size = Default_pool_size;

  // --- switches ---
  void set_fail(bool on) { win_->fail = on; }
  bool reset_hang = false;    // reset reads 1 for ever
  bool suspend_hang = false;  // a suspended thread never reports it
  uint64_t cookie_page = 0;   // where end of command mirrors the executed count (0: nowhere)

  // --- what tests read ---
  struct Write {
    uint64_t pa;
    uint32_t value;
  };
  struct Dapc_write {
    uint32_t page, slot, value;
  };
  std::vector<Dapc_write> dapc_history;
  std::vector<Write> domain_writes;  // image-processing domain registers, in order
  std::vector<Write> other_writes;   // engine writes to no modelled register
  uint32_t dapc(uint32_t page, uint32_t slot) const { return dapc_[page][slot]; }
  uint32_t reg(uint32_t instance, uint32_t offset) const;
  uint64_t thread_reg(uint32_t instance, uint32_t thread, uint32_t index) const;
  uint32_t event(uint32_t instance, uint32_t ev) const;
  // A register of the statistics engines 53-58: a value derived from its address.
  static uint32_t stat_value(uint64_t pa);
  uint32_t isp(uint32_t region, uint32_t offset) const;
  // The last value an engine wrote to a physical address outside the modelled pages.
  bool last_write(uint64_t pa, uint32_t *value) const;
  uint64_t steps() const { return steps_; }

  std::mutex mu;  // callers from several threads (the framework kernel) take it around every call

 private:
  struct Thread {
    uint64_t gpr[64] = {};
    uint32_t mask = 0xFFFFFFFF;
    bool mask_armed = false;
  };
  struct Engine {
    uint32_t *regs;  // the 4 KiB register file in the window
    Thread thr[Threads];
    uint8_t *ev;
  };
  // What a write sets going.
  void apply(uint32_t region, uint32_t offset, uint32_t value);
  Engine &engine(uint32_t instance) { return eng_[instance ? 1 : 0]; }
  uint32_t &treg(Engine &e, uint32_t t, uint32_t off) { return e.regs[(0x100 + 0x80 * t + off) / 4]; }
  void run(uint32_t instance);
  // Runs one instruction; false when the thread cannot go on.
  bool step(uint32_t instance, uint32_t t);
  bool fetch(uint64_t engine_word, uint64_t *insn);
  bool bus_read(uint32_t instance, uint64_t pa, uint32_t *v);
  void bus_write(uint32_t instance, uint64_t pa, uint32_t v, uint32_t mask);
  uint64_t to_pa(uint64_t addr) const;

  Gce_memory mem_;
  std::unique_ptr<Gce_window> own_;
  Gce_window *win_;
  Engine eng_[2];
  uint32_t (&dapc_)[2][1024];
  uint32_t (&isp_)[2][1024];  // regions 7, 4
  std::map<uint64_t, uint32_t> elsewhere_;
  uint64_t steps_ = 0;
  bool running_ = false;
};

}  // namespace hw
