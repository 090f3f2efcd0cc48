// One end of a channel: the framing both peers speak on the SOCK_SEQPACKET
// pair the kernel made for them.
//
//   packet: | u32 kind | u32 count | message bytes (Data only, <= 4096) |
//
// Data carries one message and gives `count` send credits back; Credit
// gives `count` credits back alone. The receiver returns a credit for each
// message it releases with put_msg: with its next message, or in a Credit
// packet before it next waits (flush_credits), whichever comes first. Ready
// tells the connecting side that the port's owner accepted it.
//
// Each way holds at most Max_msgs messages: a sender starts with that many
// credits and spends one per message, so the receiver's 8 slots never
// overflow. Messages that arrived before the peer hung up stay readable.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "fd.h"
#include "fwk/sys.h"

namespace fwk {

struct Chan_packet {
  uint32_t kind;
  uint32_t count;
};
static_assert(sizeof(Chan_packet) == 8);

namespace Chan_kind {
constexpr uint32_t Data = 1;
constexpr uint32_t Credit = 2;
constexpr uint32_t Ready = 3;
}  // namespace Chan_kind

class Chan_end {
 public:
  explicit Chan_end(Fd fd, bool connected);
  int fd() const { return fd_.get(); }

  // Reads every packet waiting on the socket (never blocks).
  void pump();
  // Events now pending; edge events (Ready, Send_unblocked) are cleared
  // when `take` is set.
  uint32_t events(bool take, bool pump = true);

  int send(const iovec *iov, uint32_t niov);
  // The next message taken off the socket and not yet fetched (a wait or
  // events() takes messages off the socket).
  int get(ipc_msg_info *info);
  int read(uint32_t id, uint32_t offset, const iovec *iov, uint32_t niov);
  int put(uint32_t id);
  // Tells the peer that its connection was accepted.
  void send_ready();
  // Sends the credits of released messages that no message has carried yet.
  void flush_credits();
  // Half-closes the sending way: the peer sees a hang-up, this end can
  // still read what the peer sends.
  void shutdown_send();

 private:
  struct Slot {
    uint32_t state = 0;  // 0 free, 1 arrived (not fetched), 2 fetched
    uint32_t id = 0;
    uint32_t len = 0;
    uint64_t seq = 0;    // arrival order
    uint8_t data[Max_msg_size];
  };
  void pump_locked();
  void credit_back(uint32_t n);
  Slot *find_locked(uint32_t id);

  std::mutex mu_;  // guards every field below
  Fd fd_;
  std::unique_ptr<Slot[]> slots_;
  uint32_t credits_ = Max_msgs;
  uint32_t owed_ = 0;  // credits of released messages not yet sent back
  uint32_t next_id_ = 1;
  uint64_t next_seq_ = 1;
  bool connected_;
  bool ready_edge_ = false;
  bool blocked_ = false;         // a send failed for want of credits
  bool unblocked_edge_ = false;
  bool hup_ = false;
  bool error_ = false;
};

}  // namespace fwk
