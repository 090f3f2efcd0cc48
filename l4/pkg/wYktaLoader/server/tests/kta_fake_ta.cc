// The scripted fake TA (see fake_ta.h): the TA side of kta_control over a
// Kta_shared_buffer, with a crash handler that serves panic mode.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_ta.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kern/task.h"

using namespace kern;
namespace Pt = Kta_param_type;

namespace {

// Plays a TA for the loader's tests: it answers control messages on a gate, does small fixed
// changes to parameters in a shared buffer, and can crash, exit or misbehave on request. After
// main has set up journal, crash handler and gate, each message goes through handle(), which
// journals it and calls get_shm(), release_shm() or run_entry(). These share buf, which is null
// until get_shm() has succeeded; an open or invoke before that is answered with Err::Nomem. A
// fault moves control for good into on_segv(), which serves messages until a quit.
constexpr long Exit_quit = 0xdead;
constexpr uint64_t Buf_max = 0x401000;

struct Options {
  uint32_t instance = 0;
  uint32_t buf_size = 0;
  uint32_t open_result = 0;
  bool bad_shm = false;
  bool silent_teardown = false;
  bool exit_at_start = false;
} opt;

Fake_journal *journal;
Cap_idx buf_ds = Cap_invalid, buf_sem = Cap_invalid;
uint8_t *buf;
uint64_t buf_bytes;
uint64_t next_context = 0xC0DE0000;

// Takes a snapshot of the buffer as it is at the call, so the place of the call decides whether an
// entry shows inputs or outputs. Entries past Fake_max_entries are dropped.
void record(uint32_t op, unsigned words, uint64_t context, uint32_t command, bool panic) {
  if (!journal) return;
  uint32_t n = journal->count.load();
  if (n >= Fake_max_entries) return;
  Fake_entry &e = journal->entries[n];
  memset(&e, 0, sizeof(e));
  e.instance = opt.instance;
  e.op = op;
  e.context = context;
  e.command = command;
  e.words = words;
  e.panic = panic;
  if (buf) {
    memcpy(e.slots, buf, sizeof(e.slots));
    memcpy(&e.paramTypes, buf + offsetof(Kta_shared_buffer, paramTypes), 4);
    uint64_t n_data = buf_bytes - Kta_buffer_data_offset;
    memcpy(e.data, buf + Kta_buffer_data_offset, n_data < sizeof(e.data) ? n_data : sizeof(e.data));
  }
  // Raised only once the entry is filled, so a reader that goes by count does not meet a
  // half-written entry.
  journal->count.store(n + 1);
}

// A message without words counts as a quit.
uint32_t op_of(Msg_tag t) { return t.words ? uint32_t(utcb()->mr[0]) : KTA_CTRL_QUIT; }

// --- panic mode ----------------------------------------------------------------

void on_segv(int) {
  record(Fake_op_crash, 0, 0, 0, true);
  // The request in progress gets -2, then every request but quit.
  ipc_reply(Msg_tag(Kta_ctrl_crashed));
  for (;;) {
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    if (t.has_error()) continue;
    uint32_t op = op_of(t);
    record(op, t.words, 0, 0, true);
    if (op == KTA_CTRL_QUIT) task_exit(Exit_quit);
    ipc_reply(Msg_tag(Kta_ctrl_crashed));
  }
}

// --- the buffer -------------------------------------------------------------------

Msg_tag get_shm() {
  // Two semaphores go out, so the first item is not the dataspace that the normal path sends. buf
  // stays null.
  if (opt.bad_shm) {
    Cap_idx a = cap_alloc(), b = cap_alloc();
    create_semaphore(a, 1);
    create_semaphore(b, 1);
    put_cap_item(0, a, Rights::RWS);
    put_cap_item(2, b, Rights::RWS);
    return Msg_tag(0, 0, 2);
  }
  // Made at the first request only; later requests hand out the same buffer until it is released.
  if (!buf) {
    uint64_t size = opt.buf_size ? opt.buf_size : 4096;
    if (size > Buf_max) size = Buf_max;
    // Rounds up to whole pages: 5000 becomes 8192. Buf_max is itself a multiple of 4096, so the
    // limit still holds afterwards.
    size = (size + 4095) & ~uint64_t(4095);
    buf_ds = cap_alloc();
    buf_sem = cap_alloc();
    void *p = nullptr;
    if (ds_alloc(buf_ds, size) < 0 || rm_attach(&p, size, Rm_flags::RW | Rm_flags::Search, buf_ds) < 0 ||
        create_semaphore(buf_sem, 0) < 0)
      return Msg_tag(Err::Nomem);
    sem_up(buf_sem);
    // Set only when all three steps above have worked, because the rest of the program takes a
    // non-null buf as a complete buffer.
    buf = static_cast<uint8_t *>(p);
    buf_bytes = size;
  }
  put_cap_item(0, buf_ds, Rights::RWS);
  put_cap_item(2, buf_sem, Rights::RWS);
  return Msg_tag(0, 0, 2);
}

void release_shm() {
  if (!buf) return;
  rm_detach(buf);
  cap_free(buf_ds);
  cap_free(buf_sem);
  // Makes a second release do nothing and lets the next KTA_CTRL_GET_SHM build a new buffer.
  buf = nullptr;
}

// --- the entry points ---------------------------------------------------------------

struct Param {
  uint8_t *mem;  // memory reference: its block; null for values
  Kta_buffer_slot slot;
};

// Open and invoke on the buffer: read the parameters as the TA runtime does,
// run the command, write back values, sizes and the result.
void run_entry(uint32_t command) {
  uint32_t types;
  memcpy(&types, buf + offsetof(Kta_shared_buffer, paramTypes), 4);
  Param p[Pt::Count];
  uint32_t result = 0;
  for (unsigned i = 0; i < Pt::Count; ++i) {
    memcpy(&p[i].slot, buf + i * 16, 16);
    p[i].mem = nullptr;
    if (Pt::is_memref(Pt::get(types, i))) {
      uint64_t off = p[i].slot.memref.offset, size = p[i].slot.memref.size;
      // The offset is checked before the subtraction, which therefore cannot wrap. In a 4096-byte
      // buffer offset 4000 leaves 96 bytes, so size 97 is refused. A refused reference keeps mem
      // null.
      if (off < Kta_buffer_data_offset || off > buf_bytes || size > buf_bytes - off) result = 0xFFFF0006;
      else p[i].mem = buf + off;
    }
  }
  // Neither this nor the exit below comes back here, so the buffer is left without outputs or a
  // new result.
  if (command == Fake_cmd::Crash) raise(SIGSEGV);
  if (command == Fake_cmd::Exit) task_exit(7);
  // The test picks the error through the first word of parameter 0; a zero there lets the command
  // run as a success.
  if (result == 0 && command == Fake_cmd::Fail) memcpy(&result, p[0].slot.raw, 4);
  if (result == 0) {
    for (unsigned i = 0; i < Pt::Count; ++i) {
      uint32_t t = Pt::get(types, i);
      if (t == Pt::Value_output || t == Pt::Value_inout) {
        uint32_t ab[2];
        memcpy(ab, p[i].slot.raw, 8);
        ab[0] += 1;
        ab[1] += 1;
        memcpy(p[i].slot.raw, ab, 8);
      } else if ((t == Pt::Memref_output || t == Pt::Memref_inout) && p[i].mem) {
        // Inverts the bytes before the size changes, so Grow and Shrink alter only the reported
        // size: for 10 bytes all 10 are inverted and 11 or 5 is reported.
        for (uint32_t k = 0; k < p[i].slot.memref.size; ++k) p[i].mem[k] ^= 0xFF;
        if (command == Fake_cmd::Grow) p[i].slot.memref.size += 1;
        if (command == Fake_cmd::Shrink) p[i].slot.memref.size /= 2;
      }
    }
  }
  // Copy back: whole slots of value outputs, sizes of memory references.
  for (unsigned i = 0; i < Pt::Count; ++i) {
    uint32_t t = Pt::get(types, i);
    // Runs after a failure too, then with the values as they were read. For a memory reference
    // only the size at byte 8 is written, not the offset.
    if (t == Pt::Value_output || t == Pt::Value_inout) memcpy(buf + i * 16, p[i].slot.raw, 16);
    else if (Pt::is_memref(t)) memcpy(buf + i * 16 + 8, &p[i].slot.memref.size, 4);
  }
  // Comes after the copy-back, so the zeroed offsets and changed types are what the loader finds
  // if it reads them from the buffer again.
  if (command == Fake_cmd::Overwrite) {
    for (unsigned i = 0; i < Pt::Count; ++i) {
      uint64_t zero = 0;
      if (Pt::is_memref(Pt::get(types, i))) memcpy(buf + i * 16, &zero, 8);
    }
    uint32_t all_value_out = 0x2222;
    memcpy(buf + offsetof(Kta_shared_buffer, paramTypes), &all_value_out, 4);
  }
  memcpy(buf + offsetof(Kta_shared_buffer, result), &result, 4);
}

// --- the server loop ------------------------------------------------------------------

Msg_tag handle(Msg_tag t) {
  Utcb *u = utcb();
  uint32_t op = op_of(t);
  switch (op) {
    case KTA_CTRL_QUIT:
      record(op, t.words, 0, 0, false);
      // Must not return, or control would run on into the next case.
      task_exit(Exit_quit);
    case KTA_CTRL_GET_SHM:
      record(op, t.words, 0, 0, false);
      return get_shm();
    case KTA_CTRL_RELEASE_SHM:
      record(op, t.words, 0, 0, false);
      // The request is journalled but never answered; the loop is there because pause() returns
      // after a handled signal.
      if (opt.silent_teardown)
        for (;;) pause();
      release_shm();
      return Msg_tag(0);
    case KTA_CTRL_OPEN_SESSION: {
      if (!buf) return Msg_tag(Err::Nomem);
      run_entry(Fake_cmd::Echo);
      uint32_t result;
      memcpy(&result, buf + offsetof(Kta_shared_buffer, result), 4);
      // Replaces only a success, so a parameter error found by run_entry() stands.
      if (result == 0 && opt.open_result) {
        result = opt.open_result;
        memcpy(buf + offsetof(Kta_shared_buffer, result), &result, 4);
      }
      // Counts up on refused opens too, so no two opens of one process share a context.
      uint64_t ctx = next_context++;
      record(op, t.words, ctx, 0, false);
      u->mr[0] = ctx;
      return Msg_tag(0, 1);
    }
    case KTA_CTRL_INVOKE_COMMAND: {
      Kta_ctrl_invoke_msg m{};
      // Copies no more than was sent; fields a short message leaves out stay zero.
      memcpy(&m, u->mr, t.words * 8 < sizeof(m) ? t.words * 8 : sizeof(m));
      if (!buf) return Msg_tag(Err::Nomem);
      // Journalled before the run, since Crash and Exit do not return; the entry thus shows the
      // inputs, while an open's shows the outputs.
      record(op, t.words, m.context, m.command, false);
      run_entry(m.command);
      return Msg_tag(0);
    }
    case KTA_CTRL_CLOSE_SESSION:
      record(op, t.words, u->mr[1], 0, false);
      return Msg_tag(0);
    default:
      record(op, t.words, 0, 0, false);
      return Msg_tag(Err::Nosys);
  }
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps over the value it reads; base 0 accepts 0x forms, and a missing value gives 0.
    auto num = [&] { return i + 1 < argc ? uint32_t(strtoul(argv[++i], nullptr, 0)) : 0u; };
    if (a == "--instance") opt.instance = num();
    else if (a == "--buf-size") opt.buf_size = num();
    else if (a == "--open-result") opt.open_result = num();
    else if (a == "--bad-shm") opt.bad_shm = true;
    else if (a == "--silent-teardown") opt.silent_teardown = true;
    else if (a == "--exit-at-start") opt.exit_at_start = true;
  }
  Cap_idx jds = get_cap("journal");
  void *jp = nullptr;
  if (!cap_is_invalid(jds) && rm_attach(&jp, Fake_journal_size, Rm_flags::RW | Rm_flags::Search, jds) == 0) {
    journal = static_cast<Fake_journal *>(jp);
    // Stored before the early exit below, so the pid is known even for an instance that serves
    // nothing.
    if (opt.instance < Fake_max_instances) journal->pid[opt.instance] = int32_t(getpid());
  }

  if (opt.exit_at_start) task_exit(3);

  struct sigaction sa {};
  sa.sa_handler = on_segv;
  // SA_NODEFER keeps SIGSEGV deliverable while on_segv() runs, which it does until the process
  // ends.
  sa.sa_flags = SA_NODEFER | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);

  Cap_idx srv = get_cap("tee_server");
  if (gate_bind(srv, thread_self(), 0x10) < 0) return 2;
  uint64_t label;
  Msg_tag t = ipc_wait(&label);
  for (;;) {
    if (t.has_error()) {
      // After an error there is no request to answer, so this waits without a reply.
      t = ipc_wait(&label);
      continue;
    }
    Msg_tag r = handle(t);
    t = ipc_reply_and_wait(r, &label);
  }
}
