// The command-queue engine model: registers, the executor of the secure
// streams and the pages those streams write.
#include "hw/gce_model.h"

#include <cstring>

namespace hw {

namespace {

// Interprets the command streams of two engine instances and routes their bus accesses to modelled
// register pages, a map of written values or the memory callbacks. Register writes come in through
// secio or, from the shared ring, through drain; both hand them to apply, where an enable or the
// end of a suspend starts run. run lets step execute one instruction at a time and goes round the
// threads until none of them advances. Registers and events live in a Gce_window that the caller
// may supply, while general registers and masks stay in the model.
constexpr uint32_t Window = 0x1000;

// Thread registers, relative to 0x100 + 0x80 t.
constexpr uint32_t R_reset = 0x00, R_enable = 0x04, R_suspend = 0x08, R_status = 0x0C;
// pc and end count 8-byte instructions, not bytes: step adds 1 to move on and fetch multiplies by
// 8. A thread stops when the two are equal.
constexpr uint32_t R_pc = 0x20, R_end = 0x24, R_count = 0x28;
constexpr uint32_t R_spr0 = 0x60;

constexpr uint32_t Event_select = 0x60, Event_value = 0x64;

// Subsys index -> high half of the register base.
constexpr uint16_t Subsys[30] = {0x1300, 0x1400, 0x1401, 0x1402, 0x1502, 0x1880, 0x1881, 0x1882, 0x1883, 0x1884,
                                 0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1020, 0x1028, 0x1700, 0x1701,
                                 0x1702, 0x1703, 0x1800, 0x1801, 0x1802, 0x1804, 0x1805, 0x1808, 0x180a, 0x180b};

// Index 10 gives 0x1000 << 16 = 0x10000000. step passes a five-bit field, so 30 and 31 can arrive
// too and get base 0 instead of reading past the table.
uint64_t subsys_base(uint32_t index) { return index < 30 ? uint64_t{Subsys[index]} << 16 : 0; }

bool is_domain_reg(uint64_t pa) {
  uint32_t hi = uint32_t(pa >> 12);
  switch (hi) {
    case 0x15320: case 0x15200: case 0x15500: case 0x15600: case 0x15024: case 0x15044: case 0x15644:
    case 0x15101: case 0x15151: case 0x15211: case 0x15511: case 0x15230: case 0x15530:
      return true;
    default:
      return false;
  }
}

// Both sides compare as unsigned 64-bit values, so a difference that wrapped below zero counts as
// very large. An unknown condition is false and the branch is not taken.
bool cond_holds(uint32_t cond, uint64_t l, uint64_t r) {
  switch (cond) {
    case 0: return l == r;
    case 1: return l != r;
    case 2: return l >= r;
    case 3: return l <= r;
    case 4: return l > r;
    case 5: return l < r;
    default: return false;
  }
}

}  // namespace

// A null `window` makes the model allocate and own one; a supplied window stays the caller's and
// must outlive the model. win_ takes its pointer from own_, so own_ has to be initialised first.
Gce_model::Gce_model(Gce_memory mem, Gce_window *window)
    : mem_(std::move(mem)),
      own_(window ? nullptr : std::make_unique<Gce_window>()),
      win_(window ? window : own_.get()),
      dapc_(win_->dapc),
      isp_(win_->isp) {
  for (uint32_t i = 0; i < 2; ++i) {
    eng_[i].regs = win_->regs[i];
    eng_[i].ev = win_->events[i];
  }
}

// The value depends on the address alone, so repeated reads of one statistics word agree.
uint32_t Gce_model::stat_value(uint64_t pa) {
  uint32_t x = uint32_t(pa) * 2654435761u;
  return (x ^ (x >> 13)) | 0x20000;  // bit 17: the histogram's data-ready flag
}

uint32_t Gce_model::reg(uint32_t instance, uint32_t offset) const {
  return eng_[instance ? 1 : 0].regs[(offset % Window) / 4];
}

uint64_t Gce_model::thread_reg(uint32_t instance, uint32_t thread, uint32_t index) const {
  return eng_[instance ? 1 : 0].thr[thread % Threads].gpr[index % 64];
}

uint32_t Gce_model::event(uint32_t instance, uint32_t ev) const { return eng_[instance ? 1 : 0].ev[ev % Events]; }

uint32_t Gce_model::isp(uint32_t region, uint32_t offset) const {
  return isp_[region == 4 ? 1 : 0][(offset % Window) / 4];
}

// Finds only what bus_write put in elsewhere_: domain registers, engine pages and writes the
// memory callback did not take. Keys are word aligned, so `pa` must be too; `*value` is untouched
// on false.
bool Gce_model::last_write(uint64_t pa, uint32_t *value) const {
  auto it = elsewhere_.find(pa);
  if (it == elsewhere_.end()) return false;
  *value = it->second;
  return true;
}

void Gce_model::set_event(uint32_t instance, uint32_t event) {
  engine(instance).ev[event % Events] = 1;
  run(instance);
}

// --- secure IO ---------------------------------------------------------------------------

int Gce_model::secio(uint32_t region, bool write, uint32_t offset, uint32_t *value) {
  if (win_->fail) return -1;
  // The window access comes first because apply does not store the written value, and run tests
  // the enable register itself.
  if (int rc = gce_window_access(win_, region, write, offset, value)) return rc;
  if (write) apply(region, offset, *value);
  return 0;
}

// head and tail run freely and are reduced modulo Ring only to pick a slot, so the loop tests for
// inequality: tail 0xFFFFFFFF and head 1 give two entries. The new tail is published after the
// entries are applied, which keeps their slots occupied until then.
void Gce_model::drain() {
  uint32_t head = __atomic_load_n(&win_->head, __ATOMIC_ACQUIRE);
  for (uint32_t t = win_->tail; t != head; ++t) {
    const Gce_window::Entry &e = win_->ring[t % Gce_window::Ring];
    apply(e.region, e.offset, e.value);
  }
  __atomic_store_n(&win_->tail, head, __ATOMIC_RELEASE);
}

void Gce_model::apply(uint32_t region, uint32_t offset, uint32_t value) {
  if (region == 5) {
    dapc_history.push_back({offset >> 12, (offset & 0xFFF) / 4, value});
    return;
  }
  if (region != 1 && region != 18) return;
  uint32_t inst = region == 18 ? 1 : 0;
  Engine &e = engine(inst);
  // Offset 0x184 becomes thread 1, register 0x04 (enable). The upper bound keeps t below Threads.
  if (offset < 0x100 || offset >= 0x100 + 0x80 * Threads) return;
  uint32_t t = (offset - 0x100) / 0x80, off = (offset - 0x100) % 0x80;
  switch (off) {
    case R_reset:
      if (value & 1) {
        // General registers and any armed mask are dropped, but pc and end keep their values. With
        // reset_hang the reset bit is not cleared, so software polling it sees no completion.
        e.thr[t] = Thread{};
        treg(e, t, R_enable) = 0;
        treg(e, t, R_count) = 0;
        treg(e, t, R_status) = 0;
        if (!reset_hang) treg(e, t, R_reset) = 0;  // done
      }
      break;
    case R_suspend:
      if (value & 1) {
        // Status bit 1 reports the thread as suspended and also stops it in run; writing 0 to
        // suspend clears it and resumes at the same pc.
        if (!suspend_hang) treg(e, t, R_status) |= 2;
      } else {
        treg(e, t, R_status) &= ~2u;
        run(inst);
      }
      break;
    case R_enable:
      if (value & 1) run(inst);
      break;
    default:
      break;
  }
}

// --- the executor --------------------------------------------------------------------------

uint64_t Gce_model::to_pa(uint64_t addr) const {
  // Subtracting before comparing with the size avoids an overflow of pool_iova + pool_size.
  // Addresses outside the pool pass through unchanged.
  if (addr >= pool_iova && addr - pool_iova < pool_size) return pool_pa + (addr - pool_iova);
  return addr;
}

bool Gce_model::fetch(uint64_t engine_word, uint64_t *insn) {
  // Engine word 0x8000200 times 8 is 0x40001000, which leaves address 0x1000.
  uint64_t addr = engine_word * 8 - 0x40000000;
  return mem_.read && mem_.read(to_pa(addr), insn, 8);
}

bool Gce_model::bus_read(uint32_t instance, uint64_t pa, uint32_t *v) {
  pa &= ~uint64_t{3};
  if (pa >= 0x1F00C000 && pa < 0x1F012000) {
    *v = stat_value(pa);
    return true;
  }
  if ((pa & ~uint64_t{0xFFF}) == Dapc_page0 || (pa & ~uint64_t{0xFFF}) == Dapc_page1) {
    uint32_t slot = uint32_t(pa & 0xFFF) / 4;
    *v = slot < Dapc_slots ? dapc_[(pa & 0x1000) ? 1 : 0][slot] : 0;
    return true;
  }
  if ((pa & ~uint64_t{0xFFF}) == Isp_page7 || (pa & ~uint64_t{0xFFF}) == Isp_page4) {
    *v = isp_[(pa & ~uint64_t{0xFFF}) == Isp_page4 ? 1 : 0][(pa & 0xFFF) / 4];
    return true;
  }
  if ((pa & ~uint64_t{0xFFF}) == Engine_d || (pa & ~uint64_t{0xFFF}) == Engine_m) {
    *v = eng_[(pa & ~uint64_t{0xFFF}) == Engine_m ? 1 : 0].regs[(pa & 0xFFF) / 4];
    return true;
  }
  // The map is asked before memory so that a value the memory callback did not take reads back as
  // written. With no source at all the read gives 0.
  auto it = elsewhere_.find(pa);
  if (it != elsewhere_.end()) {
    *v = it->second;
    return true;
  }
  (void)instance;
  *v = 0;
  if (mem_.read) mem_.read(pa, v, 4);
  return true;
}

void Gce_model::bus_write(uint32_t instance, uint64_t pa, uint32_t v, uint32_t mask) {
  pa &= ~uint64_t{3};
  uint32_t old = 0;
  // A partial mask needs the old value: old 0x12345678, mask 0xFF00 and v 0xAAAABBCC give
  // 0x1234BB78. A full mask skips the read.
  if (mask != 0xFFFFFFFF) bus_read(instance, pa, &old);
  uint32_t nv = (old & ~mask) | (v & mask);
  uint64_t page = pa & ~uint64_t{0xFFF};
  if (page == Dapc_page0 || page == Dapc_page1) {
    uint32_t slot = uint32_t(pa & 0xFFF) / 4, p = page == Dapc_page1 ? 1 : 0;
    if (slot < Dapc_slots) {
      dapc_[p][slot] = nv;
      dapc_history.push_back({p, slot, nv});
    }
    return;
  }
  if (page == Isp_page7 || page == Isp_page4) {
    isp_[page == Isp_page4 ? 1 : 0][(pa & 0xFFF) / 4] = nv;
    return;
  }
  // The value is stored without apply, so a stream writing an engine register triggers no reset or
  // resume handling; run notices enable and suspend bits because it rereads them. The copy in
  // elsewhere_ serves last_write.
  if (page == Engine_d || page == Engine_m) {
    eng_[page == Engine_m ? 1 : 0].regs[(pa & 0xFFF) / 4] = nv;
    elsewhere_[pa] = nv;
    other_writes.push_back({pa, nv});
    return;
  }
  // Tested ahead of mem_.write, so the memory callback never receives a domain register write.
  if (is_domain_reg(pa)) {
    elsewhere_[pa] = nv;
    domain_writes.push_back({pa, nv});
    return;
  }
  if (mem_.write && mem_.write(pa, &nv, 4)) return;
  elsewhere_[pa] = nv;
  other_writes.push_back({pa, nv});
}

void Gce_model::run(uint32_t instance) {
  if (running_) return;  // an event set by a running thread: the loop below sees it
  running_ = true;
  Engine &e = engine(instance);
  bool progress = true;
  // Another full pass follows any progress, because a later thread may set the event an earlier
  // one waits for.
  while (progress) {
    progress = false;
    for (uint32_t t = 0; t < Threads; ++t) {
      uint64_t n = 0;
      while (treg(e, t, R_enable) & 1 && !(treg(e, t, R_status) & 2) && !(treg(e, t, R_suspend) & 1) &&
             n < Max_steps && step(instance, t)) {
        ++n;
        progress = true;
      }
      steps_ += n;
    }
  }
  running_ = false;
}

// False means the thread cannot advance now: pc at end, a failed fetch, a poll mismatch or an
// event not set. pc then still names the same instruction, which the next run tries again.
bool Gce_model::step(uint32_t instance, uint32_t t) {
  Engine &e = engine(instance);
  Thread &th = e.thr[t];
  uint32_t pc = treg(e, t, R_pc), end = treg(e, t, R_end);
  if (pc == end) return false;
  uint64_t insn;
  if (!fetch(pc, &insn)) return false;
  // 0x2000000500010000 splits into op 0x20, operand 0, arg_a 5 and arg_b 0x10000, which sets event
  // 5.
  uint32_t op = uint32_t(insn >> 56), operand = uint32_t(insn >> 48) & 0xFF;
  uint32_t arg_a = uint32_t(insn >> 32) & 0xFFFF, arg_b = uint32_t(insn);
  uint32_t low5 = operand & 0x1F;
  uint32_t next = pc + 1;
  uint64_t *gpr = th.gpr;
  auto operand_value = [&](bool is_reg, uint32_t v) -> uint64_t { return is_reg ? gpr[v % 64] : v; };
  uint32_t mask = th.mask_armed ? th.mask : 0xFFFFFFFF;
  bool used_mask = false;

  switch (op) {
    case 0x02:
      // arg_b carries the mask inverted: 0xFFFFFF00 arms mask 0xFF. This encoding is taken from
      // the register load, so clearing gpr[0] needs operand 0x80.
      if (operand == 0 && arg_a == 0) {
        th.mask = ~arg_b;
        th.mask_armed = true;
        treg(e, t, R_pc) = next;
        return true;
      }
      if (operand & 0x80) gpr[low5] = arg_b;
      else gpr[low5] = (uint64_t{arg_a} << 32) | arg_b;
      break;
    case 0x04: {
      uint32_t v = uint32_t(gpr[(32 + (arg_b & 0x1F)) % 64]);
      bus_write(instance, gpr[low5], v, 0xFFFFFFFF);
      gpr[low5] += 4;
      break;
    }
    case 0x08: {
      uint64_t addr = (operand & 0x80) ? gpr[low5] : subsys_base(low5) | (arg_a & 0xFFFE);
      uint32_t v = 0;
      bus_read(instance, addr, &v);
      uint32_t m = (arg_a & 1) ? mask : 0xFFFFFFFF;
      used_mask = arg_a & 1;
      // Leaving here skips the disarming below, so the retry compares under the same mask.
      if ((v & m) != (arg_b & m)) return false;  // polled again at the next run
      break;
    }
    case 0x10:
      // A relative jump counts from the jump itself: -2 at pc 10 goes to 8.
      next = (arg_a & 1) ? arg_b : uint32_t(int64_t(pc) + int32_t(arg_b));
      break;
    case 0x20: {
      uint32_t ev = arg_a % Events;
      // One word can wait, clear and set, in that order; 0x18001 therefore leaves the event set.
      if (arg_b & 0x8000) {          // wait
        if (!e.ev[ev]) return false;
        if (arg_b & 1) e.ev[ev] = 0;  // then clear
      }
      if (arg_b & 0x10000) e.ev[ev] = 1;  // set
      break;
    }
    case 0x40: {
      uint32_t c = ++treg(e, t, R_count);
      if (cookie_page && mem_.write) mem_.write(cookie_page + 256 + 4 * t, &c, 4);
      break;
    }
    case 0x80: {
      uint32_t off = arg_b >> 16;
      uint64_t addr;
      // Bit 1 of the offset makes the register a high half: 0x1400 with offset 0x0106 gives
      // 0x14000104. Otherwise the offset is added.
      if (operand & 0x80) addr = (off & 2) ? (gpr[low5] << 16) | (off & 0xFFFC) : gpr[low5] + off;
      else addr = subsys_base(low5) | off;
      uint32_t v = 0;
      bus_read(instance, addr, &v);
      gpr[arg_a % 64] = v;
      break;
    }
    case 0x90:
    case 0x91: {
      uint64_t addr;
      if (operand & 0x80) addr = gpr[low5];
      else if (arg_a & 2) addr = (gpr[0] << 16) | (arg_a & 0xFFFC);
      else addr = subsys_base(low5) | (arg_a & 0xFFFE);
      uint32_t v = (operand & 0x40) ? uint32_t(gpr[(arg_b >> 16) % 64]) : arg_b;
      bool masked = op == 0x91;
      used_mask = masked;
      bus_write(instance, addr, v, masked ? mask : 0xFFFFFFFF);
      break;
    }
    case 0xA0:
      if (operand == 0x80) {
        gpr[arg_a % 64] = arg_b;
      } else {
        // Operand 0x41 with arg_b 0x00030004 computes gpr[3] + 4: bit 0x40 makes the left side a
        // register, bit 0x20 would do so for the right. An operation code outside 1 to 6 yields
        // the right side.
        uint64_t l = operand_value(operand & 0x40, arg_b >> 16), r = operand_value(operand & 0x20, arg_b & 0xFFFF);
        uint64_t v = low5 == 1 ? l + r : low5 == 2 ? l - r : low5 == 3 ? l * r : low5 == 4 ? (l ^ r)
                   : low5 == 5 ? (l & r) : low5 == 6 ? (l | r) : r;
        gpr[arg_a % 64] = v;
      }
      break;
    case 0xB0:
    case 0xB1: {
      uint64_t l = operand_value(operand & 0x40, arg_b >> 16), r = operand_value(operand & 0x20, arg_b & 0xFFFF);
      if (cond_holds(low5, l, r)) {
        // 0xB0 jumps to an absolute pc, 0xB1 relative to this instruction; an immediate arg_a is
        // signed, so 0xFFFD at pc 20 goes to 17.
        if (op == 0xB0) next = uint32_t(gpr[arg_a % 64]);
        else next = pc + ((operand & 0x80) ? uint32_t(gpr[arg_a % 64]) : int16_t(arg_a));
      }
      break;
    }
    default:
      break;
  }
  if (used_mask) th.mask_armed = false;  // a mask serves the next masked instruction
  treg(e, t, R_pc) = next;
  // The low halves of the first four general registers are mirrored so that they can be read
  // through the register window.
  for (uint32_t i = 0; i < 4; ++i) treg(e, t, R_spr0 + 4 * i) = uint32_t(gpr[i]);
  return true;
}

}  // namespace hw
