// The eSE server in the test's process (ese_system.h).
#include "ese_system.h"

#include <cstring>

#include "ese_capgrant.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "peer.h"

namespace esetest {

// Brings up the eSE server inside the test process and plays the TAs that call it. Ese_system puts
// the named gates and the semaphore in place first, then runs the server on a thread and waits for
// its start result. A Ta registers its UUID, and open must succeed before channel, whose handle
// transmit uses together with a dataspace from open_ds. Requests travel through call, which uses
// the calling thread's message registers.
std::vector<Words> Msg_sink::reports() {
  std::lock_guard l(lock_);
  return got_;
}

kern::Msg_tag Msg_sink::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  kern::Utcb *u = kern::utcb();
  std::lock_guard l(lock_);
  got_.emplace_back(u->mr, u->mr + tag.words);
  ios.reset_out();
  ios.put<uint64_t>(0);
  return ios.tag(0);
}

namespace {

// wYmap with its two gates and "sigma0"; its secure gate under "wymap_map"
// here. It inherits the physical map, the controller's window included.
void start_wymap() {
  kern::Cap_idx s = kern::cap_alloc(), ns = kern::cap_alloc(), sigma0 = kern::cap_alloc();
  kern::create_gate(s);
  kern::create_gate(ns);
  kern::create_sigma0(sigma0);
  kern::test::start_task(kern::test::build_dir() + "/bin/wYmap", {"wYmap"},
                         {{"wymap_map", s}, {"wymap_map_ns", ns}, {"sigma0", sigma0}});
  // Only the secure gate is named in this process; the other two capabilities are just handed to
  // the task.
  kern::add_name("wymap_map", s);
}

}  // namespace

Ese_system::Ese_system(const Options &o) {
  kern::set_time_scale(0.1);
  kern::kip_set_log_threshold(WY_LOG_WARN);
  if (o.card) spi_.attach(hw::spi::Cs_ese, &card_);
  start_wymap();
  kern::add_name("wygate_msg", msg_.gate());
  kern::Cap_idx lock = kern::cap_alloc();
  // The count starts at 1, so the first taker gets through and the next one waits.
  kern::create_semaphore(lock, 1);
  kern::add_name("global_lock", lock);
  kern::Cap_idx reg = kern::cap_alloc();
  kern::create_gate(reg);
  if (o.ese_register) kern::add_name("ese_register", reg);
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  main_ = std::thread([&] {
    int r = Ese::ese_start();
    {
      std::lock_guard l(m);
      start_result_ = r;
      started = true;
    }
    cv.notify_one();
    if (r == 0) Ese::serve_clients();
  });
  std::unique_lock l(m);
  // The predicate covers a start that finished before this wait began. The lambda's references to
  // m, cv and started point into this constructor's frame, so it must not return earlier.
  cv.wait(l, [&] { return started; });
  // After a good start the thread stays in serve_clients, so joining here would block the
  // constructor.
  main_.detach();
}

Ese_system &ese_system(const Options &o) {
  // Never deleted, so no destructor pulls the models from under the detached thread at exit.
  // Options passed to later calls have no effect.
  static Ese_system *s = new Ese_system(o);
  return *s;
}

Reply call(kern::Cap_idx gate, const Words &req, int64_t label) {
  kern::Utcb *u = kern::utcb();
  for (size_t i = 0; i < req.size(); ++i) u->mr[i] = req[i];
  kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(label, unsigned(req.size())));
  Reply r;
  r.tag = t;
  r.error = t.has_error();
  // Copied out at once, because the next IPC on this thread reuses the registers. After an error
  // words stays empty and word() reads as 0.
  if (!r.error) r.words.assign(u->mr, u->mr + t.words);
  return r;
}

Ta::Ta(uint8_t last) {
  // Only the last byte differs between TAs, so two Ta objects with the same value share one
  // registration.
  uuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x5E, last}};
  gate = kern::cap_alloc();
  alloc_ese_dyn_cap(&uuid, gate);
}

bool Ta::open() {
  // Failures are not checked step by step: a missing reply word becomes handle 0, which the return
  // value catches.
  service = call(gate, {SEServiceOpen}).word(1);
  Reply r = call(gate, {SEServiceGetReaders, service, 1});
  reader = r.word(1);
  session = call(gate, {SEReaderOpenSession, reader}).word(1);
  return service && reader && session;
}

Words open_channel_request(uint64_t session, uint64_t logical, const std::vector<uint8_t> &aid) {
  // Four header words, then the AID in groups of eight bytes: 7 bytes make five words in all, 17
  // bytes make seven.
  Words w{SESessionOpenChannel, session, logical, aid.size()};
  for (size_t i = 0; i < aid.size(); i += 8) {
    // Zeroed first so that a short last group is padded with zeros.
    uint64_t x = 0;
    memcpy(&x, aid.data() + i, aid.size() - i < 8 ? aid.size() - i : 8);
    w.push_back(x);
  }
  return w;
}

uint64_t Ta::channel(uint64_t logical, const std::vector<uint8_t> &aid) {
  return call(gate, open_channel_request(session, logical, aid)).word(1);
}

Ta::Ds Ta::open_ds() {
  Ds d;
  kern::Cap_idx slot = kern::cap_alloc();
  kern::Utcb *u = kern::utcb();
  kern::Rcv_bufs saved = u->rcv;
  // The receive buffers are replaced so the dataspace capability lands in slot, and put back
  // before any return so later calls are unaffected.
  u->rcv = kern::Rcv_bufs{};
  u->rcv.caps[0] = slot;
  u->rcv.ncaps = 1;
  Reply r = call(gate, {__OPTT_SE_DATASPACE_OPEN});
  u->rcv = saved;
  if (r.error || r.tag.label != 0 || r.tag.items != 1) return d;
  void *p = nullptr;
  if (kern::rm_attach(&p, 0x10000, kern::Rm_flags::RW | kern::Rm_flags::Search, slot) < 0) return d;
  // Filled in only after the attach worked, so a null addr tells the caller that opening failed.
  d.id = r.word(0);
  d.addr = static_cast<uint8_t *>(p);
  return d;
}

std::pair<int32_t, std::vector<uint8_t>> Ta::transmit(uint64_t ch, const std::vector<uint8_t> &cmd,
                                                      const Ds &ds, uint64_t room) {
  // Command and response share the buffer, so the answer overwrites the command from the start.
  // The command 00 10 00 00 01 42 to the echo applet leaves 42 90 00 and n is 3. ds must be open
  // and cmd at most 0x10000 bytes, the size attached.
  memcpy(ds.addr, cmd.data(), cmd.size());
  // A channel handle of 0 selects the direct operation, whose request has no channel word.
  Reply r = ch ? call(gate, {SEChannelTransmit, ch, cmd.size(), ds.id, room})
               : call(gate, {SEDirectTransmit, cmd.size(), ds.id, room});
  // A failed IPC gives -1; otherwise a nonzero result of the server is passed on unchanged.
  if (r.error) return {-1, {}};
  if (r.result() != 0) return {r.result(), {}};
  uint64_t n = r.word(1);
  return {0, std::vector<uint8_t>(ds.addr, ds.addr + n)};
}

}  // namespace esetest
