/*
 * Passes messages between two ends of a socket, one packet each, with credits limiting how many a
 * sender may have outstanding. Pumping moves packets into slots, which go from free (0) to waiting
 * (1) to held by the reader (2): get hands out the oldest, read copies from it, and put frees the
 * slot and owes the peer a credit. Owed credits travel with the next data packet or through
 * flush_credits. Slots, credits and flags are shared under mu_, which the _locked helpers and
 * credit_back expect to be held already.
 */
#include "chan.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

namespace fwk {

// Takes over fd. With connected false, send refuses until the peer's Ready packet has been pumped.
Chan_end::Chan_end(Fd fd, bool connected)
    : fd_(std::move(fd)), slots_(new Slot[Max_msgs]), connected_(connected) {}

// Matches held slots only, so an id stops working once its message is put.
Chan_end::Slot *Chan_end::find_locked(uint32_t id) {
  for (uint32_t i = 0; i < Max_msgs; ++i)
    if (slots_[i].state == 2 && slots_[i].id == id) return &slots_[i];
  return nullptr;
}

// The cap keeps a peer that returns too much from raising the limit. The unblocked edge is raised
// only if a send was refused for lack of credits.
void Chan_end::credit_back(uint32_t n) {
  if (n == 0) return;
  credits_ += n;
  if (credits_ > Max_msgs) credits_ = Max_msgs;
  if (blocked_) {
    blocked_ = false;
    unblocked_edge_ = true;
  }
}

void Chan_end::pump() {
  std::lock_guard l(mu_);
  pump_locked();
}

void Chan_end::pump_locked() {
  static thread_local uint8_t scratch[Max_msg_size];
  // Every waiting packet in one call as a rule: each free slot offers its
  // buffer (a control packet leaves the slot free).
  while (!hup_ && !error_) {
    Slot *offer[Max_msgs];
    unsigned vlen = 0;
    // Packet i of the batch lands in offer[i]: with only slots 1 and 3 free, the second packet
    // goes to slot 3.
    for (uint32_t i = 0; i < Max_msgs; ++i)
      if (slots_[i].state == 0) offer[vlen++] = &slots_[i];
    bool full = vlen == 0;
    if (full) vlen = 1;  // only control packets may come now
    Chan_packet hdr[Max_msgs];
    iovec iov[Max_msgs][2];
    mmsghdr mm[Max_msgs];
    for (unsigned i = 0; i < vlen; ++i) {
      // Splitting header and payload lets the payload arrive in its slot without a further copy.
      iov[i][0] = {&hdr[i], sizeof hdr[i]};
      iov[i][1] = {full ? scratch : offer[i]->data, Max_msg_size};
      mm[i] = {};
      mm[i].msg_hdr.msg_iov = iov[i];
      mm[i].msg_hdr.msg_iovlen = 2;
    }
    int got = ::recvmmsg(fd_.get(), mm, vlen, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      hup_ = true;  // ECONNRESET and friends: the peer is gone
      return;
    }
    for (int i = 0; i < got; ++i) {
      size_t n = mm[i].msg_len;
      // A valid packet has at least a header, so zero bytes mean the peer has ended its side.
      // Messages stored earlier stay readable.
      if (n == 0) {
        hup_ = true;
        return;
      }
      const Chan_packet &h = hdr[i];
      if (n < sizeof h || (mm[i].msg_hdr.msg_flags & MSG_TRUNC)) {
        error_ = true;
        return;
      }
      switch (h.kind) {
        case Chan_kind::Data:
          if (full) {  // more than the credits allow: a broken peer
            error_ = true;
            return;
          }
          offer[i]->state = 1;
          offer[i]->len = uint32_t(n - sizeof h);
          // Slots are freed in any order, so their index says nothing about age; seq keeps the
          // order of arrival for get.
          offer[i]->seq = next_seq_++;
          offer[i]->id = 0;
          credit_back(h.count);
          break;
        case Chan_kind::Credit:
          credit_back(h.count);
          break;
        case Chan_kind::Ready:
          if (!connected_) {
            connected_ = true;
            ready_edge_ = true;
          }
          break;
        default:
          error_ = true;
          return;
      }
    }
    // A short batch emptied the socket; a full one may have left more.
    if (unsigned(got) < vlen) return;
  }
}

// Ready and Send_unblocked are edges, cleared when take is set; Msg, Hup and Error are reported
// for as long as they hold, and may come together.
uint32_t Chan_end::events(bool take, bool pump) {
  std::lock_guard l(mu_);
  if (pump) pump_locked();
  uint32_t ev = 0;
  if (ready_edge_) ev |= Ev::Ready;
  if (unblocked_edge_) ev |= Ev::Send_unblocked;
  for (uint32_t i = 0; i < Max_msgs; ++i)
    if (slots_[i].state == 1) ev |= Ev::Msg;
  if (hup_) ev |= Ev::Hup;
  if (error_) ev |= Ev::Error;
  if (take) ready_edge_ = unblocked_edge_ = false;
  return ev;
}

int Chan_end::send(const iovec *iov, uint32_t niov) {
  std::lock_guard l(mu_);
  // Credits the peer gave back may still wait on the socket.
  if (credits_ == 0 || !connected_) pump_locked();
  uint64_t total = 0;
  for (uint32_t i = 0; i < niov; ++i) total += iov[i].iov_len;
  if (total > Max_msg_size) return Err::Too_big;
  if (!connected_) return Err::Not_ready;
  if (credits_ == 0) {
    // Remembered so that the next returned credit raises Send_unblocked.
    blocked_ = true;
    return Err::Queue_full;
  }
  Chan_packet h{Chan_kind::Data, owed_};
  iovec v[1 + 8];
  if (niov > 8) return Err::Invalid_args;
  v[0] = {&h, sizeof h};
  for (uint32_t i = 0; i < niov; ++i) v[1 + i] = iov[i];
  msghdr mh{};
  mh.msg_iov = v;
  mh.msg_iovlen = 1 + niov;
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; MSG_DONTWAIT
    // avoids blocking while mu_ is held.
    ssize_t n = ::sendmsg(fd_.get(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Err::Queue_full;
    return Err::Channel_closed;
  }
  --credits_;
  // Cleared only after the packet went out; a failed send still owes these credits.
  owed_ = 0;
  return int(total);
}

int Chan_end::get(ipc_msg_info *info) {
  std::lock_guard l(mu_);
  // Messages still on the socket are reported by the next wait, which takes
  // them off it.
  Slot *best = nullptr;
  for (uint32_t i = 0; i < Max_msgs; ++i)
    if (slots_[i].state == 1 && (!best || slots_[i].seq < best->seq)) best = &slots_[i];
  if (!best) return Err::No_msg;
  best->state = 2;
  best->id = next_id_++;
  // Id 0 marks a message not yet handed out, so the counter skips it on wrapping.
  if (next_id_ == 0) next_id_ = 1;
  info->id = best->id;
  info->len = best->len;
  return 0;
}

// Copies without consuming, so a held message can be read again. For a 10-byte message, offset 6
// and two 3-byte pieces give 3 bytes, then 1, and return 4; an offset equal to the length returns
// 0.
int Chan_end::read(uint32_t id, uint32_t offset, const iovec *iov, uint32_t niov) {
  std::lock_guard l(mu_);
  Slot *s = find_locked(id);
  if (!s) return Err::Invalid_args;
  if (offset > s->len) return Err::Invalid_args;
  uint32_t pos = offset, done = 0;
  for (uint32_t i = 0; i < niov && pos < s->len; ++i) {
    size_t k = iov[i].iov_len;
    if (k > s->len - pos) k = s->len - pos;
    memcpy(iov[i].iov_base, s->data + pos, k);
    pos += uint32_t(k);
    done += uint32_t(k);
  }
  return int(done);
}

int Chan_end::put(uint32_t id) {
  std::lock_guard l(mu_);
  Slot *s = find_locked(id);
  if (!s) return Err::Invalid_args;
  s->state = 0;
  // Only counted here; nothing is sent until the next send or flush_credits.
  ++owed_;
  return 0;
}

void Chan_end::flush_credits() {
  std::lock_guard l(mu_);
  if (owed_ == 0) return;
  Chan_packet h{Chan_kind::Credit, owed_};
  // If the socket does not take the packet, the debt stays for a later attempt.
  if (::send(fd_.get(), &h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(sizeof h)) owed_ = 0;
}

void Chan_end::send_ready() {
  Chan_packet h{Chan_kind::Ready, 0};
  (void)::send(fd_.get(), &h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Ends only the outgoing direction: the peer sees a hang-up after the packets already queued,
// while this end can still receive.
void Chan_end::shutdown_send() { ::shutdown(fd_.get(), SHUT_WR); }

}  // namespace fwk
