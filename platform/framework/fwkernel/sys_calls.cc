// The system calls of programs and of the normal world.
//
// One thread per connection: a call that blocks (a semaphore, a mutex, an
// interrupt, a thread waiting to be resumed) blocks only the program thread
// that made it. Every reply also carries the mappings the kernel took back
// from the program since its last call.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "../common/ioctl_shapes.h"
#include "fwk/clock.h"
#include "fwk/sys.h"
#include "kernel.h"

namespace fwk::kern {

namespace {

bool valid_name(const std::vector<uint8_t> &b, std::string *out) {
  // A name is 1 to Max_port_name - 1 bytes of printable ASCII, without a terminating zero in the
  // payload. The output is written only when the whole name is valid.
  if (b.empty() || b.size() >= Max_port_name) return false;
  for (uint8_t c : b)
    if (c < 0x20 || c > 0x7e) return false;
  out->assign(b.begin(), b.end());
  return true;
}

// Drops waiting connections whose client has gone.
void prune_waiting(Kernel &k) {
  for (auto it = k.waiting.begin(); it != k.waiting.end();) {
    // The zero timeout makes this a mere look at the socket, so it can run with the kernel lock
    // held.
    pollfd p{it->server_end.get(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) it = k.waiting.erase(it);
    else ++it;
  }
}

bool port_admits(const Port &port, bool from_nw) {
  return from_nw ? (port.flags & fwk::Port::Allow_ns) : (port.flags & fwk::Port::Allow_secure);
}

// Hands the server end to the port's owner; false when the port cannot take it.
bool hand_over(Port &port, const uuid_t &peer, Fd server_end) {
  // The owner receives the peer's uuid and the connection's descriptor in one message, so the two
  // cannot be separated.
  wire::Port_msg m{peer};
  iovec iov{&m, sizeof m};
  int fd = server_end.get();
  return send_with_fds(port.sock.get(), &iov, 1, &fd, 1);
}

int64_t do_ioctl(Kernel &k, Conn_ctx &c, const wire::Req &req, const std::vector<uint8_t> &payload,
                 rpc::Reply &rep, std::unique_lock<std::mutex> &lk) {
  // The payload is a fixed-size record followed by extra input. The shape table gives the record's
  // size, the handler table the code; a call needs an entry in both.
  const Ioctl_shape *s = ioctl_shape(req.a, req.b);
  // The family fills the high 32 bits and the op the low ones: family 2, op 5 becomes 0x200000005.
  auto fn = k.ioctls.find((uint64_t(req.a) << 32) | req.b);
  if (!s || fn == k.ioctls.end()) {
    k.klog("%s: ioctl family %u op %u is not supported", c.prog->name.c_str(), req.a, req.b);
    // The record goes back unchanged when its shape is known and the payload holds all of it;
    // otherwise the reply has no data.
    rep.data.assign(payload.begin(), payload.begin() + (s && payload.size() >= s->size ? s->size : 0));
    return Err::Not_supported;
  }
  if (req.c != s->size || payload.size() < s->size) return Err::Invalid_args;
  std::vector<uint8_t> rec(payload.begin(), payload.begin() + s->size);
  std::vector<uint8_t> in(payload.begin() + s->size, payload.end());
  // Records are read as the kernel's structs: keep them aligned and whole.
  rec.reserve(rec.size() + 8);
  std::vector<uint8_t> out;
  // The handler edits the record in place and appends output separately. It also gets the reply,
  // where it can add mappings, and the held lock.
  Ioctl_call call{c, *c.prog, rec, in, out, rep, lk};
  int r = fn->second(call);
  // The reply mirrors the request: the record first, then the extra output.
  rep.data = rec;
  rep.data.insert(rep.data.end(), out.begin(), out.end());
  return r;
}

}  // namespace

// Success means only that the client has its end of a connection. With Wait_for_port and no such
// port, the server end is parked until deliver_waiting finds a port of that name.
int64_t Kernel::connect(const std::string &name, uint32_t flags, const uuid_t &peer, bool from_nw,
                        Fd *client_end) {
  prune_waiting(*this);
  Fd server_end;
  auto it = ports.find(name);
  // This is decided before any socket is made, so a missing port costs nothing unless the client
  // chose to wait.
  if (it == ports.end() && !(flags & Conn::Wait_for_port)) return Err::Not_found;
  if (!seqpacket_pair(client_end, &server_end)) return Err::No_memory;
  if (it == ports.end()) {
    waiting.push_back({name, peer, from_nw, std::move(server_end)});
    return 0;
  }
  // A refused or undeliverable connection reaches the client as a hang-up.
  if (port_admits(it->second, from_nw)) hand_over(it->second, peer, std::move(server_end));
  return 0;
}

void Kernel::deliver_waiting(Port &port) {
  prune_waiting(*this);
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (it->name != port.name) {
      ++it;
      continue;
    }
    // The entry is removed whether or not the port admits it, so a refused client sees a hang-up
    // instead of waiting on.
    if (port_admits(port, it->from_nw)) hand_over(port, it->peer, std::move(it->server_end));
    it = waiting.erase(it);
  }
}

// Handles one connection, one request at a time, until the peer hangs up, an answer cannot be sent
// or the program has ended. The lock is held from dispatch until the reply is complete, except
// while a call waits on the condition variable.
void Kernel::serve(Conn_ctx c, Fd conn) {
  const char *who = c.prog ? c.prog->name.c_str() : "normal world";
  for (;;) {
    wire::Req req;
    std::vector<uint8_t> payload;
    if (!rpc::receive(conn.get(), &req, &payload)) break;
    rpc::Reply rep;
    std::unique_lock lk(mu);
    auto call = wire::Call(req.call);
    int64_t r = Err::Not_supported;
    Program *p = c.prog;
    if (p && !p->alive()) break;
    // The normal world has no program, so it may use only the registered nw_calls and the two
    // calls named below. The cases that use p without a check rely on this.
    if (!p && nw_calls.count(req.call)) {
      r = nw_calls[req.call](req, payload);
    } else if (!p && call != wire::Call::Nw_connect && call != wire::Call::Nw_dram) {
      r = Err::Not_allowed;
    } else {
      switch (call) {
        case wire::Call::New_conn: {
          Fd a, b;
          if (!seqpacket_pair(&a, &b)) {
            r = Err::No_memory;
            break;
          }
          // The new connection gets its own number and thread, so a blocking call on it does not
          // hold up this one.
          Conn_ctx nc{p, next_conn++};
          std::thread([nc, x = std::move(a)]() mutable { kernel().serve(nc, std::move(x)); }).detach();
          rep.fds.push_back(std::move(b));
          r = 0;
          break;
        }
        case wire::Call::Port_create: {
          std::string name;
          if (!valid_name(payload, &name) || req.a == 0 || req.a > Max_msgs || req.b == 0 ||
              req.b > Max_msg_size) {
            r = Err::Invalid_args;
            break;
          }
          if (ports.count(name)) {
            r = Err::Busy;
            break;
          }
          Fd mine, theirs;
          if (!seqpacket_pair(&mine, &theirs)) {
            r = Err::No_memory;
            break;
          }
          // The port is entered in the table before waiting clients are delivered, because the
          // delivery sends through the port's own socket. The owner's end travels back in this
          // reply.
          Port &port = ports[name];
          port = Port{name, next_port++, p, req.c, std::move(mine)};
          rep.fds.push_back(std::move(theirs));
          r = int64_t(port.id);
          klog("%s: port %s", p->name.c_str(), name.c_str());
          deliver_waiting(port);
          break;
        }
        case wire::Call::Port_close:
          r = Err::Not_found;
          for (auto it = ports.begin(); it != ports.end(); ++it)
            if (it->second.id == req.x && it->second.owner == p) {
              ports.erase(it);
              r = 0;
              break;
            }
          break;
        case wire::Call::Connect:
        case wire::Call::Nw_connect: {
          std::string name;
          if (!valid_name(payload, &name)) {
            r = Err::Invalid_args;
            break;
          }
          Fd client;
          // The peer identity comes from the connection's context and not from the request, so a
          // caller cannot choose it.
          r = connect(name, req.c, p ? p->uuid : Nw_uuid, p == nullptr, &client);
          if (r == 0) rep.fds.push_back(std::move(client));
          break;
        }
        case wire::Call::Nw_dram: {
          r = Err::Not_found;
          for (auto &rg : regions)
            if (rg->kind == Region_kind::Normal) {
              // The reply pairs the first normal region's address and size with a descriptor for
              // its memory, so the caller can map it itself.
              uint64_t v[2] = {rg->pa, rg->size};
              rep.data.assign(reinterpret_cast<uint8_t *>(v), reinterpret_cast<uint8_t *>(v) + sizeof v);
              rep.fds.emplace_back(::dup(rg->fd.get()));
              r = 0;
              break;
            }
          break;
        }
        case wire::Call::Thread_create: {
          uint64_t h = p->next_thread++;
          p->threads[h] = Thread{h, req.c};
          r = int64_t(h);
          break;
        }
        case wire::Call::Thread_started: {
          // The wait gives up the lock, so the table may change meanwhile. The thread is looked up
          // again on each wake, and the wait also ends when the program or the thread's entry is
          // gone.
          auto ready = [&] {
            auto it = p->threads.find(req.x);
            return !p->alive() || it == p->threads.end() || it->second.resumed;
          };
          cv.wait(lk, ready);
          auto it = p->threads.find(req.x);
          r = (p->alive() && it != p->threads.end()) ? 0 : Err::Bad_state;
          // Later requests on this connection carry this thread number in their context.
          c.thread = req.x;
          break;
        }
        case wire::Call::Thread_resume: {
          auto it = p->threads.find(req.x);
          if (it == p->threads.end() || it->second.exited) r = Err::Not_found;
          else if (it->second.resumed) r = Err::Bad_state;
          else {
            it->second.resumed = true;
            cv.notify_all();
            r = 0;
          }
          break;
        }
        case wire::Call::Thread_exit: {
          auto it = p->threads.find(req.x);
          if (it != p->threads.end()) it->second.exited = true;
          r = 0;
          break;
        }
        case wire::Call::Prepare_dma: {
          uint64_t va = req.x, size = req.a;
          if (size == 0 || va % Page || size % Page || (req.b & 3) == 0) {
            r = Err::Invalid_args;
            break;
          }
          std::vector<dma_pmem> e;
          // The walk stops at the first page that is not mapped. For three pages with a hole at
          // the second, one entry is collected, the total differs from the size and the call is
          // refused.
          for (uint64_t off = 0; off < size; off += Page) {
            uint64_t pa;
            if (!va_to_pa(*p, va + off, &pa)) break;
            e.push_back({pa, Page});
          }
          if (e.size() * Page != size) {
            r = Err::Invalid_args;
            break;
          }
          // The range is remembered exactly as given, and Finish_dma must name the same address
          // and length to drop it.
          p->dma.push_back({va, size, req.b});
          rep.data.assign(reinterpret_cast<uint8_t *>(e.data()), reinterpret_cast<uint8_t *>(e.data() + e.size()));
          r = int64_t(e.size());
          break;
        }
        case wire::Call::Finish_dma: {
          r = Err::Not_found;
          for (auto it = p->dma.begin(); it != p->dma.end(); ++it)
            if (it->va == req.x && it->len == req.a) {
              p->dma.erase(it);
              r = 0;
              break;
            }
          break;
        }
        case wire::Call::Request_irq:
          if (req.a > Max_irq) r = Err::Invalid_args;
          else {
            p->irqs.insert(req.a);
            r = 0;
          }
          break;
        case wire::Call::Release_irq:
          r = p->irqs.erase(req.a) ? 0 : Err::Not_found;
          break;
        case wire::Call::Wait_irq: {
          // Pending interrupts are one count for the whole program, not one per line, and each
          // successful wait takes one.
          auto fired = [&] { return !p->alive() || p->irq_pending > 0; };
          bool got;
          if (req.a == Infinite) {
            cv.wait(lk, fired);
            got = true;
          } else {
            // The timeout passes through clock::real_ms first, because the kernel's clock may run
            // at another scale than real time.
            int ms = clock::real_ms(req.a);
            got = cv.wait_for(lk, std::chrono::milliseconds(ms), fired);
          }
          // A program that ended also satisfies the wait, so the count is checked again; without a
          // pending interrupt the result is a time-out.
          if (got && p->irq_pending > 0) {
            --p->irq_pending;
            r = 0;
          } else {
            r = Err::Timed_out;
          }
          break;
        }
        case wire::Call::Ioctl:
          r = do_ioctl(*this, c, req, payload, rep, lk);
          break;
        case wire::Call::Panic:
          p->panic_text.assign(payload.begin(), payload.end());
          r = 0;
          break;
        default:
          break;
      }
    }
    // The program may have ended while the call waited, so hooks run only if it is still alive.
    if (p && p->alive())
      for (auto &hook : reply_hooks) hook(*p, req, rep);
    rep.result = r;
    // The table is keyed by the reply's address, which the next turn of the loop may reuse. A
    // stale entry would point new mappings at descriptors that the new reply does not carry.
    reply_fds_.erase(&rep);
    if (p) {
      // What was taken back, as much as one reply carries.
      size_t n = std::min<size_t>(p->pending_unmaps.size(), wire::Max_maps - rep.unmaps.size());
      rep.unmaps.insert(rep.unmaps.end(), p->pending_unmaps.begin(), p->pending_unmaps.begin() + long(n));
      p->pending_unmaps.erase(p->pending_unmaps.begin(), p->pending_unmaps.begin() + long(n));
    }
    // The lock is released before sending, so a peer that is slow to read does not stall other
    // connections.
    lk.unlock();
    if (!rpc::answer(conn.get(), rep)) break;
  }
  (void)who;
}

}  // namespace fwk::kern
