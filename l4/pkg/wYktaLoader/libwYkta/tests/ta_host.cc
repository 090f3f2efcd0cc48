// The test as a TA's loader (see ta_host.h).
#include "ta_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "kern/boot.h"
#include "kern/factory.h"
#include "kern/mem.h"
#include "kern/stream.h"
#include "kern/task.h"

using namespace kern;

namespace Ta_test {

namespace {

// Sent by the destructor to end the name server thread. It is compared before the protocol is
// checked, so it must differ from the labels a TA sends.
constexpr int64_t Stop_label = 999;
constexpr uint64_t Ns_label = 0x7A0;

// The standard table in its order; the host serves "ta_ns" and hands the
// TA its own two gates, every other name is a gate that nobody serves.
constexpr const char *Standard_names[] = {"tee_server", "ta_service",     "rom",        "global_lock",
                                          "arm_smc",    "wygate_reetime", "ta_manager", "ta_mutex",
                                          "ta_ns",      "sst_inf",        "wymap_map_ns", "wygate_vfs"};

// The gate is created without a thread behind it; whoever is to serve it has to bind it first.
Cap_idx new_gate() {
  Cap_idx g = cap_alloc();
  EXPECT_EQ(create_gate(g), 0);
  return g;
}

// Copies a whole image file into a new dataspace. A missing or empty file fails the test but still
// yields a one-byte dataspace, so that the host can be built and taken down in order.
Cap_idx rom_image(const char *name) {
  std::ifstream in(rom_dir() + "/" + name, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(b.empty()) << "rom/" << name;
  Cap_idx ds = cap_alloc();
  EXPECT_EQ(ds_alloc(ds, b.empty() ? 1 : b.size()), 0);
  EXPECT_EQ(ds_copy_in(ds, 0, b.data(), b.size()), 0);
  return ds;
}

}  // namespace

// The digits are 8 + 4 + 4 + 16 = 32, and one byte ends the string. Test_kta_uuid becomes
// 0102030405060708090a0b0c0d0e0f80, the form the TA asks "ta_ns" for.
std::string uuid_hex(const TEE_UUID &u) {
  char s[33];
  snprintf(s, sizeof(s), "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid,
           u.timeHiAndVersion, u.clockSeqAndNode[0], u.clockSeqAndNode[1], u.clockSeqAndNode[2],
           u.clockSeqAndNode[3], u.clockSeqAndNode[4], u.clockSeqAndNode[5], u.clockSeqAndNode[6],
           u.clockSeqAndNode[7]);
  return s;
}

// Two capabilities to the same memory give the same number. The descriptor is closed again here;
// without one the answer is 0.
uint64_t Buffer::inode() const {
  int fd = ds_descriptor(ds);
  struct stat st{};
  if (fd >= 0) fstat(fd, &st);
  if (fd >= 0) close(fd);
  return uint64_t(st.st_ino);
}

// May be called twice, since the base is cleared. The dataspace and semaphore capabilities stay,
// so a test can still examine them afterwards.
void Buffer::detach() {
  if (base) rm_detach(base);
  base = nullptr;
}

// Builds the TA's surroundings completely before starting it: image, gates, running name server,
// mapped capabilities, name table. The TA looks for all of these as soon as it runs.
Ta_host::Ta_host(const char *rom_image_name, const TEE_UUID &uuid, const char *omit, int out_fd)
    : hex_(uuid_hex(uuid)) {
  image_ = rom_image(rom_image_name);
  tee_server_ = new_gate();
  ta_service_ = new_gate();
  ns_ = new_gate();
  // A local that the thread uses by reference, so the constructor must not go on until it is set.
  // By then the gate is bound and the TA's first query finds a server.
  std::atomic<bool> ready{false};
  ns_thread_ = std::thread([this, &ready] {
    // Binding names the current thread, so it has to happen in the thread that will wait for the
    // messages.
    gate_bind(ns_, thread_self(), Ns_label);
    ready = true;
    serve_ns();
  });
  while (!ready) std::this_thread::yield();

  task_ = cap_alloc();
  EXPECT_EQ(create_task(task_), 0);
  std::vector<Cap_entry> names;
  uint64_t slot = Std_slot::First_name;
  for (const char *n : Standard_names) {
    // An omitted name takes no slot and the later ones move up: without "tee_server", "ta_service"
    // sits at First_name. The table below carries the slots, so nothing may assume fixed ones.
    if (omit && !strcmp(n, omit)) continue;
    Cap_idx c;
    uint8_t rights = Rights::RWS;
    if (!strcmp(n, "tee_server")) {
      c = tee_server_;
      rights = Rights::All;
    } else if (!strcmp(n, "ta_service")) {
      c = ta_service_;
      rights = Rights::All;
    } else if (!strcmp(n, "ta_ns")) {
      c = ns_;
    } else {
      c = new_gate();
      // Remembered only to be freed in the destructor.
      unserved_.push_back(c);
    }
    Cap_idx at = cap_from_slot(slot++);
    EXPECT_EQ(task_map(task_, c, at, rights), 0) << n;
    Cap_entry e{at, 0, {}};
    // The entry is zeroed above and the copy is limited to the field, so a name that fills it
    // entirely has no terminating zero.
    memcpy(e.name, n, strnlen(n, sizeof(e.name)));
    names.push_back(e);
  }
  // The kernel info page at its slot, the host as the parent.
  if (auto *aux = reinterpret_cast<const Kern_aux *>(aux_lookup(Aux_l4re)))
    task_map(task_, aux->kip_ds, cap_from_slot(Std_slot::Kip), Rights::R);
  task_map(task_, exits_.gate(), cap_from_slot(Std_slot::Parent), Rights::RWS);
  EXPECT_EQ(task_set_names(task_, names), 0);
  // The task inherits this process's standard output at its start.
  int saved = -1;
  if (out_fd >= 0) {
    // Text still buffered by the host would otherwise be written into the TA's file once
    // descriptor 1 points there.
    fflush(stdout);
    saved = dup(STDOUT_FILENO);
    dup2(out_fd, STDOUT_FILENO);
  }
  EXPECT_EQ(task_start(task_, rom_dir() + "/l4re", {"ta_ns/" + hex_}), 0);
  // The host's own output is put back at once; the started task keeps the descriptor it inherited.
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
}

// The order matters: the TA goes first so that it sends no more queries, then the server thread is
// stopped and joined, and only then is the gate it waits on freed.
Ta_host::~Ta_host() {
  cap_free(task_);  // kills the TA if it still runs
  // A call, so it returns only when the thread has taken the message and answered.
  ipc_call(ns_, Msg_tag(Stop_label));
  ns_thread_.join();
  for (Cap_idx c : unserved_) cap_free(c);
  cap_free(ns_);
  cap_free(tee_server_);
  cap_free(ta_service_);
  cap_free(image_);
}

// "ta_ns": the image for its name, once; -2 for anything else.
void Ta_host::serve_ns() {
  uint64_t label;
  Msg_tag t = ipc_wait(&label);
  for (;;) {
    // A failed wait leaves nobody to answer, so the loop waits again without replying.
    if (t.has_error()) {
      t = ipc_wait(&label);
      continue;
    }
    if (t.label == Stop_label) {
      ipc_reply(Msg_tag(0));
      return;
    }
    // Counts refused queries too, but not the stop message; a test can thus see a TA that asks
    // more than once.
    ++queries_;
    Ipc_stream ios(t.words);
    uint32_t op = ios.get<uint32_t>();
    char name[64] = {};
    uint64_t len = ios.get_string(name, sizeof(name) - 1);
    // The answer unless everything fits: the namespace protocol, operation 0, a name equal to the
    // hex digits in length and text, and no image given out before. A second query for the same
    // name therefore also gets Noent.
    Msg_tag reply(Err::Noent);
    if (t.label != Proto::Namespace) reply = Msg_tag(Err::Badproto);
    else if (op != 0) reply = Msg_tag(Err::Nosys);
    else if (answers_ == 0 && len == hex_.size() && hex_ == name) {
      ++answers_;
      // The query was read from this same stream, so the output starts afresh before the
      // capability is put in.
      ios.reset_out();
      ios.put_cap(image_, Rights::RWS);
      reply = ios.tag(0);
    }
    t = ipc_reply_and_wait(reply, &label);
  }
}

// Clears the receive slots and all message words first, so a message cut short on purpose has
// zeros behind it and not the words of an earlier call. With words 0, msg may be null.
Msg_tag Ta_host::call_on(Cap_idx gate, const void *msg, unsigned words) {
  Utcb *u = utcb();
  u->rcv = Rcv_bufs{};
  memset(u->mr, 0, sizeof(u->mr));
  if (words) memcpy(u->mr, msg, words * 8);
  return ipc_call(gate, Msg_tag(0, words));
}

Msg_tag Ta_host::call_op(uint32_t op) {
  uint64_t w = op;
  return call(&w, 1);
}

// Fills the message itself instead of using call_on, which would clear the two receive slots
// needed for the dataspace and the semaphore.
Msg_tag Ta_host::get_shm(Buffer &out) {
  Utcb *u = utcb();
  Cap_idx ds = cap_alloc(), sem = cap_alloc();
  memset(u->mr, 0, sizeof(u->mr));
  u->mr[0] = KTA_CTRL_GET_SHM;
  u->rcv = Rcv_bufs{};
  u->rcv.caps[0] = ds;
  u->rcv.caps[1] = sem;
  u->rcv.ncaps = 2;
  Msg_tag t = ipc_call(tee_server_, Msg_tag(0, 1));
  // Cleared right after the call, so that a later one cannot receive into slots that are now in
  // use.
  u->rcv = Rcv_bufs{};
  // Anything but label 0 with both capabilities gives the slots back and leaves `out` as it was.
  if (t.has_error() || t.label != 0 || t.items != 2) {
    cap_free(ds);
    cap_free(sem);
    return t;
  }
  out.ds = ds;
  out.sem = sem;
  out.size = uint64_t(ds_size(ds));
  void *p = nullptr;
  EXPECT_EQ(rm_attach(&p, 0, Rm_flags::RW | Rm_flags::Search, ds), 0);
  out.base = static_cast<uint8_t *>(p);
  return t;
}

Msg_tag Ta_host::invoke(uint64_t context, uint32_t command, const Tee_secure_info &caller) {
  Kta_ctrl_invoke_msg m{};
  m.op = KTA_CTRL_INVOKE_COMMAND;
  m.context = context;
  m.command = command;
  m.caller = caller;
  return call(&m, sizeof(m) / 8);
}

// A send and not a call: no answer is waited for. The end shows in exit_value.
void Ta_host::quit() {
  utcb()->mr[0] = KTA_CTRL_QUIT;
  ipc_send(tee_server_, Msg_tag(0, 1));
}

}  // namespace Ta_test
