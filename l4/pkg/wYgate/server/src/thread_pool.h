// Thread_pool: the gateway's workers. A pool_task is one function call; the
// queue is first in, first out; the worker that runs a task frees it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct pool_task {
  void (*fn)(void *);
  void *arg;
};
static_assert(sizeof(pool_task) == 16);

class Thread_pool {
 public:
  Thread_pool() = default;
  ~Thread_pool();
  Thread_pool(const Thread_pool &) = delete;
  Thread_pool &operator=(const Thread_pool &) = delete;

  // Starts n workers: 0, or -1 when a thread cannot be created (the
  // workers made so far keep running).
  int start(int n);
  // Queues a task (made with new) at the back and wakes one worker.
  void enqueue(pool_task *task);
  // Clears the running flag and joins every worker. Tasks still queued are
  // not run.
  void stop();

 private:
  void worker();

  uint32_t count_ = 0;
  uint32_t running_ = 0;           // guarded by lock_
  std::condition_variable cv_;
  std::mutex lock_;                // guards running_ and queue_
  std::deque<pool_task *> queue_;  // guarded by lock_
  std::vector<std::thread> workers_;
};
