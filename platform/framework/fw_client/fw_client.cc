/*
 * Plays the normal world's side of a service port. Nw holds the socket to the kernel, and each
 * Channel it hands out carries messages over a descriptor of its own. Channel::call sends one
 * request, then keeps receiving and answers the service's own requests through answer_ree until
 * the reply comes. Some of those answers need the kernel, which place_thread reaches over the
 * socket borrowed from Nw, so the Nw has to outlive its channels' use. Time-outs count system time
 * from one start and are turned into real time for poll.
 */
#include "fw_client.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "../common/rpc.h"
#include "fw_tee.h"
#include "../common/wire.h"
#include "fwk/clock.h"
#include "fwk/sys.h"

namespace fwc {

using namespace fwk;

namespace {
// What is left of a time-out of `ms` that started at `start`, in system
// milliseconds.
uint32_t left_sys(uint64_t start, uint32_t ms) {
  if (ms == Infinite) return Infinite;
  uint64_t spent = (clock::now_ns() - start) / 1000000ull;
  // With ms = 500, 200 ms spent leaves 300; 500 or more spent gives 0, so the subtraction cannot
  // wrap.
  return spent >= ms ? 0 : uint32_t(ms - spent);
}
// The same in real milliseconds, for poll; -1 for ever.
int left_ms(uint64_t start, uint32_t ms) {
  uint32_t l = left_sys(start, ms);
  return l == Infinite ? -1 : l == 0 ? 0 : clock::real_ms(l);
}
}  // namespace

vq_msg request(uint32_t session, uint32_t command, uint32_t paramTypes) {
  vq_msg m;
  memset(&m, 0, sizeof m);
  m.session = session;
  m.command = command;
  m.kind = VQ_MSG_REQUEST;
  m.paramTypes = paramTypes;
  return m;
}

uint32_t Channel::events(uint32_t ms) {
  uint64_t start = clock::now_ns();
  for (;;) {
    uint32_t e = end_.events(true);
    // Events already pending are returned before the time is looked at, so a limit of 0 works as a
    // plain check.
    if (e) return e;
    int t = left_ms(start, ms);
    if (t == 0) return 0;
    end_.flush_credits();
    pollfd p{end_.fd(), POLLIN | POLLRDHUP, 0};
    ::poll(&p, 1, t);
  }
}

bool Channel::wait_ready(uint32_t ms) {
  uint32_t e = events(ms);
  return (e & Ev::Ready) && !(e & Ev::Hup);
}

int Channel::send_raw(const void *bytes, size_t len) {
  iovec iov{const_cast<void *>(bytes), len};
  return end_.send(&iov, 1);
}

int Channel::send(const vq_msg &m) {
  // A payload_size above VQ_MAX_PAYLOAD sends the header alone, with the field unchanged, so the
  // send does not read past the vq_msg.
  size_t len = VQ_MSG_HEADER + (m.payload_size <= VQ_MAX_PAYLOAD ? m.payload_size : 0);
  return send_raw(&m, len);
}

int Channel::receive(void *buf, size_t cap, uint32_t ms) {
  uint64_t start = clock::now_ns();
  auto take = [&](int *n) {
    ipc_msg_info info{};
    if (end_.get(&info) != 0) return false;
    iovec iov{buf, cap};
    *n = end_.read(info.id, 0, &iov, 1);
    // Runs whatever read returned: the message is used up even when n is an error.
    end_.put(info.id);
    return true;
  };
  bool last = false;
  for (;;) {
    int n;
    // Tried before the hang-up test, so messages queued before the peer left are still delivered.
    if (take(&n)) return n;
    if (end_.events(false, false) & (Ev::Hup | Ev::Error)) return Err::Channel_closed;
    if (last) return Err::Timed_out;
    int t = left_ms(start, ms);
    end_.flush_credits();
    if (t != 0) {
      pollfd p{end_.fd(), POLLIN | POLLRDHUP, 0};
      ::poll(&p, 1, t);
    } else {
      last = true;  // one more look at the socket, then the time is up
    }
    end_.pump();
  }
}

bool Channel::answer_ree(const vq_msg &m, int len) {
  if (script.silent) return true;
  if (script.delay_ms) clock::sleep_ns(uint64_t(script.delay_ms) * 1000000ull);
  // Starting from a copy keeps the session, the command and each parameter that the cases below do
  // not set.
  vq_msg a = m;
  a.kind = VQ_MSG_REQUEST;
  a.payload_size = 0;
  // The request's memory bytes come back as they came (outputs included).
  if (len >= int(VQ_MSG_HEADER) && m.payload_size <= VQ_MAX_PAYLOAD) a.payload_size = m.payload_size;
  switch (m.command) {
    case 1:  // REE_SERVICE_CMD_ADD
      // Unsigned sums wrap, so an add_bias of -1 becomes 0xFFFFFFFF and lowers the result by one.
      a.params[2].value.a = m.params[0].value.a + m.params[1].value.a + uint32_t(script.add_bias);
      break;
    case 2:  // REE_SERVICE_CMD_MUL
      a.params[2].value.a = m.params[0].value.a * m.params[1].value.a + uint32_t(script.add_bias) + uint32_t(script.mul_bias);
      break;
    case 3:  // REE_SERVICE_CMD_THREAD_CPU: the thread resumed; 0 when it was
      a.params[1].value.a = place_thread(m, wire::Nw_resume_thread);
      break;
    case 4:  // REE_SERVICE_CMD_SEMA_CPU: the semaphore the thread waits on raised
      place_thread(m, wire::Nw_raise_sema);
      break;
    default:
      if (tee && Tee_proxy::handles(m.command)) tee->answer(m, len, &a);
      break;
  }
  ++ree_answered;
  size_t n = VQ_MSG_HEADER + a.payload_size;
  // An answer of 104 bytes with short_by 4 goes out as 100; a short_by that would leave nothing is
  // ignored.
  n = script.short_by > 0 && size_t(script.short_by) < n ? n - size_t(script.short_by) : n;
  return send_raw(&a, n) >= 0;
}

uint32_t Channel::raise_semaphore(uint32_t handle) {
  vq_msg m;
  memset(&m, 0, sizeof m);
  // Packs the reference as place_thread reads it from a service's request: low word in a, high
  // word in b.
  const uint64_t ref = wire::Nw_sema_ref | handle;
  m.params[0].value = {uint32_t(ref), uint32_t(ref >> 32)};
  return place_thread(m, wire::Nw_raise_sema);
}

uint32_t Channel::place_thread(const vq_msg &m, uint32_t how) {
  if (nw_ < 0) return 0xFFFF000E;
  wire::Req req{};
  req.call = uint32_t(wire::Call::Nw_thread_cpu);
  req.x = uint64_t(m.params[0].value.b) << 32 | m.params[0].value.a;
  req.a = m.params[1].value.b;  // cpu & 0xFFFF, | 0x10000 with the flag
  req.b = how;
  rpc::Reply rep;
  // 0xFFFF000E means the kernel could not be asked, 0xFFFF0000 that it answered with an error.
  if (!rpc::call(nw_, req, port_.data(), port_.size(), &rep)) return 0xFFFF000E;
  return rep.result == 0 ? 0 : 0xFFFF0000;
}

// The request and the reply may be the same object, as Sysmem passes them: req is not read after
// the send, and *reply is written only at the end. On an error *reply stays as it was.
int Channel::call(const vq_msg &req, vq_msg *reply, uint32_t ms) {
  int rc = send(req);
  if (rc < 0) return rc;
  uint64_t start = clock::now_ns();
  for (;;) {
    vq_msg m;
    memset(&m, 0, sizeof m);
    // One limit covers the whole exchange, so time spent answering the service, script delays
    // included, shortens what is left for the reply.
    int n = receive(&m, sizeof m, left_sys(start, ms));
    if (n < 0) return n;
    if (n >= int(VQ_MSG_HEADER) && m.kind == VQ_MSG_REE_REQUEST) {
      answer_ree(m, n);
      continue;
    }
    *reply = m;
    return n;
  }
}

std::unique_ptr<Nw> Nw::open(const std::string &dir) {
  auto nw = std::make_unique<Nw>();
  nw->sock_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = dir + "/nw";
  // A path as long as sun_path is refused too, since strcpy also needs room for the terminating
  // null.
  if (!nw->sock_.ok() || path.size() >= sizeof a.sun_path) return nullptr;
  strcpy(a.sun_path, path.c_str());
  if (::connect(nw->sock_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return nullptr;
  clock::adopt_env();
  return nw;
}

std::unique_ptr<Channel> Nw::connect(const std::string &port, bool wait) {
  wire::Req req{};
  req.call = uint32_t(wire::Call::Nw_connect);
  req.c = Conn::Async | (wait ? Conn::Wait_for_port : 0);
  rpc::Reply rep;
  if (!rpc::call(sock_.get(), req, port.data(), port.size(), &rep) || rep.result != 0 || rep.fds.empty())
    return nullptr;
  return std::make_unique<Channel>(std::move(rep.fds[0]), port, sock_.get());
}

// Asks the kernel once; later calls return the same mapping. dram_pa() and dram_size() read 0
// until this has been called, so call it before using them.
uint8_t *Nw::dram() {
  if (dram_) return dram_;
  wire::Req req{};
  req.call = uint32_t(wire::Call::Nw_dram);
  rpc::Reply rep;
  if (!rpc::call(sock_.get(), req, nullptr, 0, &rep) || rep.result != 0 || rep.fds.empty() ||
      rep.data.size() != 16)
    return nullptr;
  // The 16 bytes are the physical address, then the size, 8 bytes each.
  memcpy(&dram_pa_, rep.data.data(), 8);
  memcpy(&dram_size_, rep.data.data() + 8, 8);
  // The mapping outlives the descriptor, which closes with rep.
  void *p = ::mmap(nullptr, dram_size_, PROT_READ | PROT_WRITE, MAP_SHARED, rep.fds[0].get(), 0);
  if (p == MAP_FAILED) return nullptr;
  dram_ = static_cast<uint8_t *>(p);
  return dram_;
}

}  // namespace fwc
