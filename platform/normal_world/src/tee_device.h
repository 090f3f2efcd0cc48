// The driver's TEE client device: a Unix stream socket on which normal-world
// client programs (through the TEE client library) send session requests.
// Each connection is one client context: requests run concurrently on a
// pool of request threads (a new one only when all are busy); the thread
// that reads a request answers it, another one reads the next. Sessions a
// client leaves open are closed when its connection ends.
//
// The client's identity comes from the socket's peer credentials, never
// from the client: the driver fills the client UUID of an open, and a group
// login is refused unless the process belongs to that group.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nw/tee_request.h"

namespace nw {

class Driver;

class Tee_device {
 public:
  Tee_device(const std::string &path, Driver &driver);
  ~Tee_device();
  bool ok() const { return listen_fd_ >= 0; }

  // The client UUID for a login of a process with these credentials, and
  // whether the login is allowed (group logins: a group of the process).
  static bool identity(uint32_t login, uint32_t gid, pid_t pid, uid_t uid, gid_t pgid,
                       uint8_t out[16]);

 private:
  struct Conn;
  struct Job;
  void accept_loop();
  void worker();
  void submit(Job job);
  void read_next(std::shared_ptr<Conn> c);
  void run_request(std::shared_ptr<Conn> c, uint64_t id, Tee_request r);

  std::string path_;
  Driver &driver_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex lock_;  // guards conns_
  std::vector<std::shared_ptr<Conn>> conns_;
  std::mutex jobs_lock_;  // guards jobs_, idle_, workers_, stopping_
  std::condition_variable jobs_cv_;
  std::deque<Job> jobs_;
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace nw
