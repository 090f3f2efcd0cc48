// The driver's TEE client device: a Unix stream socket on which normal-world
// client programs (through the TEE client library) send session requests.
// Each connection is one client context: requests run concurrently on a
// pool of request threads (a new one only when all are busy); the thread
// that reads a request hands it to the driver, another one reads the next.
//
// No client is trusted, and none may starve the TEE or another client:
//   - a frame is at most what a request can carry through the pool's head
//     (the bytes in frames go through the head only), its
//     body is read as it arrives, and the first frame that is not a
//     well-formed request ends the connection;
//   - a connection ends at its client's EOF: its requests finish, then the
//     sessions it left open are closed;
//   - a session belongs to the connection that opened it: a request that
//     names a session of another connection is refused and changes nothing
//     (shared-memory registrations, once the device keeps them, belong to
//     their connection the same way);
//   - a connection may ask for a slice of the pool (Op_slice): memory of
//     its own, wiped, that it maps and whose bytes the TEE reads in place.
//     A reference to the slice must lie inside the slice of that
//     connection, else it is refused and nothing reaches the TEE; the slice
//     goes back when the connection has ended, and is only ever handed
//     again to connections of the user it first went to (its last holder
//     may still map it);
//   - Device_limits bound the connections, each connection's requests and
//     bytes in progress, and the requests in flight to any one TA;
//   - replies are written without holding up the thread that drains the
//     TEE's answers; a client that does not read them is dropped.
//
// The client's identity comes from the socket's peer credentials, never
// from the client: the driver fills the client UUID of an open, and a group
// login is refused unless the process belongs to that group.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nw/config.h"
#include "nw/tee_request.h"

namespace nw {

class Driver;

class Tee_device {
 public:
  // `layout`: the pool, whose slices the device hands to its clients.
  Tee_device(const std::string &path, Driver &driver, const Device_limits &limits,
             const Layout &layout);
  ~Tee_device();
  bool ok() const { return listen_fd_ >= 0; }

  // Connections not yet ended (tests).
  size_t connections() const;

  // Tests: the user id a new connection is taken to have, from its peer's
  // (several users' clients from one test process). Set before clients
  // connect.
  void set_peer_hook(std::function<uid_t(uid_t)> hook);

  // The client UUID for a login of a process with these credentials, and
  // whether the login is allowed (group logins: a group of the process).
  static bool identity(uint32_t login, uint32_t gid, pid_t pid, uid_t uid, gid_t pgid,
                       uint8_t out[16]);

 private:
  struct Conn;
  struct Reply;
  using Uuid = std::array<uint8_t, 16>;
  using Job = std::function<void()>;

  void accept_loop();
  void accepted(int fd);
  bool back_off();  // false once the device stops

  // Connections.
  void read_next(const std::shared_ptr<Conn> &c);
  void request_done(const std::shared_ptr<Conn> &c, uint64_t bytes);
  void client_gone(const std::shared_ptr<Conn> &c);
  void close_left_sessions(const std::shared_ptr<Conn> &c);
  void ended(const std::shared_ptr<Conn> &c);

  // Requests.
  // `bytes`: what the request holds of its connection's room.
  void run_request(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes, Tee_request r);
  void open_session(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes, Tee_request r);
  void invoke(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes, Tee_request r);
  void close_session(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes, Tee_request r);
  void refuse(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes, Tee_request &r,
              uint32_t result);
  void refuse_foreign(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes,
                      Tee_request &r);

  // Slices of the pool.
  void give_slice(const std::shared_ptr<Conn> &c, uint64_t id);
  bool in_own_slice(Conn &c, Tee_request &r);  // and sets each slice reference's address
  void to_tee(const Uuid &ta, Tee_request r, std::function<void(Tee_request &)> done,
              bool here = false);

  // Admission: at most limits_.ta_requests in flight per TA. admit() takes
  // a place (true) or queues the job for the next free one.
  bool admit(const Uuid &ta, Job &job);
  void admitted_done(const Uuid &ta);

  // Replies.
  void send_reply(const std::shared_ptr<Conn> &c, uint64_t id, Tee_request r);
  template <typename... A>
  void queue_reply(const std::shared_ptr<Conn> &c, A &&...reply);  // a Reply's arguments
  void flush(const std::shared_ptr<Conn> &c, bool may_wait);
  void drop(const std::shared_ptr<Conn> &c, const char *why);

  // Request threads.
  void submit(Job job);
  void worker();

  std::string path_;
  Driver &driver_;
  const Device_limits limits_;
  const uint64_t max_body_;
  std::function<uid_t(uid_t)> peer_hook_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;

  mutable std::mutex lock_;  // guards conns_, stop_wait_, peer_hook_
  std::condition_variable conns_cv_;
  std::vector<std::shared_ptr<Conn>> conns_;

  struct Ta_queue {
    unsigned in_flight = 0;
    std::deque<Job> waiting;
  };
  struct Slice {
    uint64_t pa = 0;
    int fd = -1;  // its memory, sent to the connection that gets it
    bool used = false;
    bool bound = false;  // handed out once: only ever again to `owner`
    uid_t owner = 0;
  };
  uint64_t slice_size_ = 0;
  std::mutex slice_lock_;  // guards slices_[].used, .bound, .owner
  std::vector<Slice> slices_;

  std::mutex admit_lock_;  // guards tas_
  std::map<Uuid, Ta_queue> tas_;

  std::mutex jobs_lock_;  // guards jobs_, idle_, workers_, stopping_
  std::condition_variable jobs_cv_;
  std::deque<Job> jobs_;
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace nw
