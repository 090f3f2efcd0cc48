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
//   +0x100 reset     write 1; reads 1 until the model clears it (at the
//                    next read, unless the reset hang switch is set)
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
#include <mutex>
#include <vector>

namespace hw {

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

  explicit Gce_model(Gce_memory mem);

  // Family 6 op 22: 0 or a negative status (the fail switch).
  int secio(uint32_t region, bool write, uint32_t offset, uint32_t *value);
  // An engine write from the outside world (another engine setting an event).
  void set_event(uint32_t instance, uint32_t event);

  // --- the secure command-buffer pool (family 6 op 21) ---
  uint64_t pool_pa = Default_pool_pa, pool_iova = Default_pool_iova, pool_size = Default_pool_size;

  // --- switches ---
  bool fail = false;          // every secure-IO access fails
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
    bool resetting = false;
  };
  struct Engine {
    std::vector<uint32_t> regs;  // the 4 KiB window
    Thread thr[Threads];
    uint8_t ev[Events] = {};
  };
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
  Engine eng_[2];
  uint32_t dapc_[2][Dapc_slots] = {};
  uint32_t isp_[2][1024] = {};  // regions 7, 4
  std::map<uint64_t, uint32_t> elsewhere_;
  uint64_t steps_ = 0;
  bool running_ = false;
};

}  // namespace hw
