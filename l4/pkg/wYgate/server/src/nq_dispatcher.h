// Nq_dispatcher: the gateway's side of the notification queue.
//
// One dispatch thread reads NQ_RING_FAST and NQ_RING_CMD at every
// notification: FAST entries (answers to the TEE's own requests) go to the
// sync handlers inline, CMD entries become nq_jobs for the Thread_pool. A
// job runs its async handler on a worker and, unless its row says
// otherwise, posts the entry back on NQ_RING_RESP with T_NOTIFY_REE.
//
// Posting: the posting lock, then the ring lock of NQ_RING_RESP; both are
// held while the slot is written and write_index published, and the
// posting lock alone while T_NOTIFY_REE is issued, so notifications go out
// in the order of the posts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "kern/types.h"
#include "nq_memory.h"
#include "nq_ring.h"
#include "thread_pool.h"

// One row of a handler table; made once at start-up, never freed.
struct nq_handler {
  uint64_t command;
  uint32_t respond;  // 1: answer on NQ_RING_RESP after the handler, 0: not
  void (*handler)(nq_entry *entry);
};

class Nq_dispatcher;

// One command on its way to a worker: the dispatcher and a copy of the
// entry. Made by the dispatch thread, freed by the worker.
struct nq_job {
  Nq_dispatcher *dispatcher;
  nq_entry entry;
};
static_assert(sizeof(nq_job) == 72);

// The pool_task function of a job.
void nq_job_run(void *job);

class Nq_dispatcher {
 public:
  // The program's dispatcher, made (with its dispatch thread) at the first
  // call. Throws std::runtime_error("creating server thread") when the
  // thread cannot be made; a later call tries again.
  static Nq_dispatcher &instance();

  // The program uses instance(); tests make dispatchers of their own. The
  // destructor stops the dispatch thread and the workers (the gateway's
  // dispatcher is never destroyed).
  Nq_dispatcher();
  ~Nq_dispatcher();
  Nq_dispatcher(const Nq_dispatcher &) = delete;
  Nq_dispatcher &operator=(const Nq_dispatcher &) = delete;

  // Handler rows, registered before init(); the first row of a table with
  // an equal command wins.
  void add_async_handler(uint64_t command, uint32_t respond, void (*handler)(nq_entry *));
  void add_sync_handler(uint64_t command, void (*handler)(nq_entry *));

  // Starts `workers` workers and builds the three ring views (cursors 0).
  // Returns 0; it cannot fail.
  int init(uint32_t workers, void *cmd, uint32_t cmd_size, void *resp, uint32_t resp_size,
           void *fast, uint32_t fast_size);

  // Writes one entry to NQ_RING_RESP and issues T_NOTIFY_REE.
  void post_response(const nq_entry &e);

  // Set by the dispatch thread when it runs.
  bool running() const { return running_.load(std::memory_order_acquire); }

  // Wakes the dispatch thread: an empty message, no time-out (what the
  // notification interrupt's handler sends).
  void wake();

  const nq_handler *find_async(uint64_t command) const;
  const nq_handler *find_sync(uint64_t command) const;

 private:
  void run();
  void drain_fast();
  void drain_cmd(Thread_pool *pool);

  mutable std::mutex table_lock_;   // guards async_ and sync_
  std::vector<nq_handler *> async_;
  std::vector<nq_handler *> sync_;

  // Absent until init(); published to the dispatch thread with release.
  std::unique_ptr<Nq_ring> cmd_, resp_, fast_;
  std::unique_ptr<Thread_pool> pool_;
  std::atomic<bool> ready_{false};

  std::mutex post_lock_;  // the posting lock: one post and its T_NOTIFY_REE at a time
  std::binary_semaphore started_{0};  // released by the dispatch thread once it runs
  std::thread thread_;
  std::atomic<kern::Cap_idx> thread_cap_{kern::Cap_invalid};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
};
