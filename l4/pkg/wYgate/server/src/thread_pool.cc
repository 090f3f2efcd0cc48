/*
 * Runs queued function calls on a fixed set of threads. enqueue() and worker() meet at queue_
 * under lock_, but a task runs with the lock released, so tasks can overlap and may themselves
 * enqueue more.
 */
#include "thread_pool.h"

#include <system_error>

Thread_pool::~Thread_pool() {
  stop();
  // stop() has joined the workers, so nothing else pops the queue here.
  for (pool_task *t : queue_) delete t;
}

int Thread_pool::start(int n) {
  {
    std::lock_guard l(lock_);
    count_ = uint32_t(n);
    running_ = 1;
  }
  for (int i = 0; i < n; ++i) {
    try {
      workers_.emplace_back([this] { worker(); });
    } catch (const std::system_error &) {
      return -1;
    }
  }
  return 0;
}

void Thread_pool::enqueue(pool_task *task) {
  std::lock_guard l(lock_);
  queue_.push_back(task);
  cv_.notify_one();
}

void Thread_pool::worker() {
  for (;;) {
    pool_task *task;
    {
      std::unique_lock l(lock_);
      while (running_ && queue_.empty()) cv_.wait(l);
      if (!running_) return;
      task = queue_.front();
      queue_.pop_front();
    }
    task->fn(task->arg);
    delete task;
  }
}

void Thread_pool::stop() {
  {
    std::lock_guard l(lock_);
    running_ = 0;
  }
  for (std::thread &w : workers_) {
    cv_.notify_all();
    if (w.joinable()) w.join();
  }
  workers_.clear();
}
