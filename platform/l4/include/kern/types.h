// Basic types of the microkernel stand-in: capability indexes, rights,
// message tags, time-outs and IPC error codes.
//
// The secure-world programs were written against a capability microkernel.
// On the host every task is a process and this layer plays the kernel; the
// numbers below are the ones the programs rely on (capability index form,
// error codes 3 and 6/14, the time-out pair) plus our own choices, each
// marked as such.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kern {

// ---------------------------------------------------------------------------
// Capability indexes
// ---------------------------------------------------------------------------

// A capability index names a slot of the task's capability table:
// index = slot << 12. Bit 11 set marks an invalid index.
using Cap_idx = uint64_t;

constexpr unsigned Cap_shift = 12;
constexpr Cap_idx Cap_invalid_bit = 0x800;
constexpr Cap_idx Cap_invalid = Cap_invalid_bit;

constexpr Cap_idx cap_from_slot(uint64_t slot) { return slot << Cap_shift; }
constexpr uint64_t slot_of(Cap_idx idx) { return idx >> Cap_shift; }
constexpr bool cap_is_invalid(Cap_idx idx) { return (idx & Cap_invalid_bit) != 0; }

// Standard capability slots of every task (our layout). Slot 20 holds the
// kernel info page dataspace in a TA, slots from 21 its initial names; the
// slot allocator starts above all of these.
namespace Std_slot {
constexpr uint64_t Task = 1;       // the task's own task capability
constexpr uint64_t Factory = 2;    // kernel factory
constexpr uint64_t Thread = 3;     // main thread
constexpr uint64_t Log = 4;
constexpr uint64_t Scheduler = 5;
constexpr uint64_t Parent = 6;     // where the task's exit is reported
constexpr uint64_t Mem_alloc = 7;  // memory allocator (also a factory)
constexpr uint64_t Rm = 8;         // region map
constexpr uint64_t Kip = 20;
constexpr uint64_t First_name = 21;
constexpr uint64_t Alloc_base = 1024;  // first slot the allocator hands out
constexpr uint64_t Max = 65536;
}  // namespace Std_slot

// ---------------------------------------------------------------------------
// Rights
// ---------------------------------------------------------------------------

// Basic rights travel in the low bits of a capability flexpage; object rights
// travel in the send-base word of a map item (8 | 0xE0 = 0xE8 maps with all).
namespace Rights {
constexpr uint8_t S = 0x1;
constexpr uint8_t W = 0x2;
constexpr uint8_t R = 0x4;
constexpr uint8_t RW = R | W;
constexpr uint8_t RWS = R | W | S;
constexpr uint8_t Basic = 0x7;
// Object rights (our meaning of the three bits): binding a gate needs all
// three; 0x20 alone is the "one object right" some programs hand out.
constexpr uint8_t Obj_c = 0x20;
constexpr uint8_t Obj_bind = 0x40;
constexpr uint8_t Obj_delete = 0x80;
constexpr uint8_t Obj_all = 0xE0;
constexpr uint8_t All = Basic | Obj_all;
}  // namespace Rights

// Memory rights of a memory flexpage.
namespace Mem_rights {
constexpr uint8_t X = 0x1;
constexpr uint8_t W = 0x2;
constexpr uint8_t R = 0x4;
constexpr uint8_t RW = R | W;
constexpr uint8_t RWX = R | W | X;
}  // namespace Mem_rights

// ---------------------------------------------------------------------------
// Flexpages and map items
// ---------------------------------------------------------------------------

// A typed item occupies two message words: the send-base word, then the
// flexpage. Send-base word: bit 3 marks a map item, bit 1 a grant (the sender
// loses what it sends), bits 4-7 the object rights of a capability or the
// memory attribute of a page, bits 10 and up the destination (capability
// index, or offset inside the receive window).
namespace Item {
constexpr uint64_t Map = 0x8;
constexpr uint64_t Grant = 0x2;
constexpr uint64_t Received = 0x1;      // set by the layer in received items
constexpr uint64_t Attr_mask = 0xF0;
constexpr uint64_t Attr_uncached = 0x00;  // memory attribute: device/uncached
constexpr uint64_t Attr_cached = 0x10;    // memory attribute: normal cached
constexpr uint64_t Base_mask = ~uint64_t{0x3FF};
}  // namespace Item

// Flexpage word: bits 4-5 the type, bits 0-3 the rights, for memory bits
// 6-11 the order (log2 size) and bits 12 and up the page address; for a
// capability bits 12 and up the capability index.
namespace Fpage {
constexpr uint64_t Type_mask = 0x30;
constexpr uint64_t Type_mem = 0x10;
constexpr uint64_t Type_obj = 0x30;
constexpr uint64_t Rights_mask = 0x0F;

constexpr uint64_t obj(Cap_idx idx, uint8_t rights) {
  return (idx & ~uint64_t{0xFFF}) | Type_obj | (rights & Rights::Basic);
}
constexpr uint64_t mem(uint64_t addr, unsigned order, uint8_t rights) {
  return (addr & ~uint64_t{0xFFF}) | (uint64_t{order & 0x3F} << 6) | Type_mem |
         (rights & Mem_rights::RWX);
}
constexpr bool is_obj(uint64_t fp) { return (fp & Type_mask) == Type_obj; }
constexpr bool is_mem(uint64_t fp) { return (fp & Type_mask) == Type_mem; }
constexpr unsigned order(uint64_t fp) { return unsigned((fp >> 6) & 0x3F); }
constexpr uint64_t addr(uint64_t fp) { return fp & ~uint64_t{0xFFF}; }
constexpr uint8_t rights(uint64_t fp) { return uint8_t(fp & Rights_mask); }
}  // namespace Fpage

// ---------------------------------------------------------------------------
// Message tag
// ---------------------------------------------------------------------------

// Words of one message, untyped words plus two words per typed item: at most
// 63, as the kernel's message registers hold.
constexpr unsigned Max_words = 63;
constexpr unsigned Max_rcv_caps = 8;

struct Msg_tag {
  int64_t label = 0;   // protocol label of a request, result of a reply
  uint16_t words = 0;  // untyped words
  uint16_t items = 0;  // typed items (two words each)
  uint16_t flags = 0;

  static constexpr uint16_t Error = 0x8000;  // the IPC itself failed

  constexpr Msg_tag() = default;
  constexpr Msg_tag(int64_t l, unsigned w = 0, unsigned i = 0)
      : label(l), words(uint16_t(w)), items(uint16_t(i)) {}

  constexpr bool has_error() const { return (flags & Error) != 0; }
};

// ---------------------------------------------------------------------------
// Time-outs
// ---------------------------------------------------------------------------

// A time-out pair in one word: send time-out in bits 16-31, receive time-out
// in bits 0-15. Each 16-bit field (our encoding): 0 never, 0xFFFF zero,
// anything else that many milliseconds.
using Timeout = uint32_t;

namespace Timeout_field {
constexpr uint16_t Never = 0;
constexpr uint16_t Zero = 0xFFFF;
constexpr uint16_t Max_ms = 0xFFFE;
}  // namespace Timeout_field

constexpr Timeout timeout_pair(uint16_t snd, uint16_t rcv) {
  return (uint32_t{snd} << 16) | rcv;
}
constexpr uint16_t timeout_snd(Timeout t) { return uint16_t(t >> 16); }
constexpr uint16_t timeout_rcv(Timeout t) { return uint16_t(t & 0xFFFF); }

constexpr Timeout Timeout_never = timeout_pair(Timeout_field::Never, Timeout_field::Never);
constexpr Timeout Timeout_zero = timeout_pair(Timeout_field::Zero, Timeout_field::Zero);
// Reply form: send zero, receive never.
constexpr Timeout Timeout_send0 = timeout_pair(Timeout_field::Zero, Timeout_field::Never);

// Encodes a time in microseconds as one 16-bit field (rounded up to whole
// milliseconds, limited to the largest finite value).
constexpr uint16_t timeout_field_us(uint64_t us) {
  if (us == 0) return Timeout_field::Zero;
  uint64_t ms = (us + 999) / 1000;
  return ms > Timeout_field::Max_ms ? Timeout_field::Max_ms : uint16_t(ms);
}
// The same time as both send and receive time-out.
constexpr Timeout timeout_us(uint64_t us) {
  return timeout_pair(timeout_field_us(us), timeout_field_us(us));
}
constexpr Timeout timeout_rcv_us(uint64_t us) {
  return timeout_pair(Timeout_field::Never, timeout_field_us(us));
}

// ---------------------------------------------------------------------------
// IPC error codes (the error register after a failed IPC)
// ---------------------------------------------------------------------------

// 3 and 6/14 are fixed by the programs (receive time-out; send phase cancelled
// or aborted, which the memory-map server retries). The rest are ours.
namespace Ipc_err {
constexpr uint64_t None = 0;
constexpr uint64_t Gone = 1;          // no partner: invalid capability, gate deleted, server dead
constexpr uint64_t Snd_timeout = 2;
constexpr uint64_t Rcv_timeout = 3;
constexpr uint64_t Snd_canceled = 6;
constexpr uint64_t Rcv_canceled = 7;
constexpr uint64_t Map_failed = 9;    // an item could not be delivered
constexpr uint64_t Msg_too_long = 10;
constexpr uint64_t Snd_aborted = 14;
constexpr uint64_t Rcv_aborted = 15;
}  // namespace Ipc_err

// What the system's libraries report for a failed IPC.
constexpr long ipc_error_result(uint64_t code) { return -2000 - long(code); }
constexpr long Short_reply = -1001;

// ---------------------------------------------------------------------------
// Protocol labels the layer itself answers
// ---------------------------------------------------------------------------

namespace Proto {
constexpr int64_t Sem_up = -1;        // send, no words
constexpr int64_t Sigma0 = -6;
constexpr int64_t Factory = -7;       // kernel factory create calls
constexpr int64_t Kobject = -10;      // kernel-object protocol; also the gate object type
constexpr int64_t Task = -11;         // task protocol on the own task
constexpr int64_t Log = -13;
constexpr int64_t Scheduler = -14;
constexpr int64_t Mem_factory = -15;  // memory allocator's factory protocol
constexpr int64_t Sem_down = -20;     // call, one word 0
constexpr int64_t Meta = -21;
constexpr int64_t Smc = -24;
constexpr int64_t Dataspace = 0x4000;
constexpr int64_t Namespace = 0x4001;
constexpr int64_t Parent = 0x4002;
constexpr int64_t Rm = 0x4005;
constexpr int64_t Mem_alloc = 0x4006;
constexpr int64_t Irq = -8;           // IRQ object: attach/trigger (ours)
constexpr int64_t Thread = -9;        // thread control (ours)
}  // namespace Proto

// Task protocol operations.
namespace Task_op {
constexpr uint64_t Map = 0;        // ours
constexpr uint64_t Unmap = 1;      // ours
constexpr uint64_t Cap_valid = 2;
constexpr uint64_t Kill = 3;       // ours (on a task capability)
constexpr uint64_t Counter = 13;
constexpr uint64_t Log_key = 14;
constexpr uint64_t Log_encrypt = 15;
constexpr uint64_t Virt_to_phys = 16;
}  // namespace Task_op

// Factory object types (the first word of a factory create call).
namespace Factory_type {
constexpr int64_t Gate = -10;       // as the TA loader sends it
constexpr int64_t Semaphore = -20;  // ours
constexpr int64_t Irq = -8;         // ours
constexpr int64_t Thread = -9;      // ours
constexpr int64_t Task = -11;       // ours
constexpr int64_t Binary_semaphore = -22;  // ours
}  // namespace Factory_type

// Negative results the layer answers in reply labels.
namespace Err {
constexpr long Noent = -2;
constexpr long Nomem = -12;
constexpr long Access = -13;
constexpr long Exist = -17;
constexpr long Nodev = -19;
constexpr long Inval = -22;
constexpr long Range = -34;
constexpr long Nosys = -38;
constexpr long Badproto = -39;
}  // namespace Err

}  // namespace kern
