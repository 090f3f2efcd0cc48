#include "nq_dispatcher.h"

#include <stdexcept>
#include <system_error>

#include "kern/factory.h"
#include "kern/ipc.h"
#include "smc_call.h"
#include "wy_log.h"

// ---------------------------------------------------------------------------
// Construction and the handler tables
// ---------------------------------------------------------------------------

Nq_dispatcher &Nq_dispatcher::instance() {
  // A throwing constructor leaves the static unset, so a later call tries
  // again; concurrent first calls construct it once. Never destroyed: the
  // dispatch thread and the workers use it until the program ends.
  static Nq_dispatcher *d = new Nq_dispatcher();
  return *d;
}

Nq_dispatcher::Nq_dispatcher() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error &) {
    throw std::runtime_error("creating server thread");
  }
  started_.acquire();
}

Nq_dispatcher::~Nq_dispatcher() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
  if (pool_) pool_->stop();
  for (nq_handler *h : async_) delete h;
  for (nq_handler *h : sync_) delete h;
}

void Nq_dispatcher::add_async_handler(uint64_t command, uint32_t respond,
                                      void (*handler)(nq_entry *)) {
  std::lock_guard l(table_lock_);
  async_.push_back(new nq_handler{command, respond, handler});
}

void Nq_dispatcher::add_sync_handler(uint64_t command, void (*handler)(nq_entry *)) {
  std::lock_guard l(table_lock_);
  sync_.push_back(new nq_handler{command, 0, handler});
}

const nq_handler *Nq_dispatcher::find_async(uint64_t command) const {
  std::lock_guard l(table_lock_);
  for (const nq_handler *h : async_)
    if (h->command == command) return h;
  return nullptr;
}

const nq_handler *Nq_dispatcher::find_sync(uint64_t command) const {
  std::lock_guard l(table_lock_);
  for (const nq_handler *h : sync_)
    if (h->command == command) return h;
  return nullptr;
}

int Nq_dispatcher::init(uint32_t workers, void *cmd, uint32_t cmd_size, void *resp,
                        uint32_t resp_size, void *fast, uint32_t fast_size) {
  pool_ = std::make_unique<Thread_pool>();
  (void)pool_->start(int(workers));
  cmd_ = std::make_unique<Nq_ring>(cmd, cmd_size, "cmd");
  resp_ = std::make_unique<Nq_ring>(resp, resp_size, "resp");
  fast_ = std::make_unique<Nq_ring>(fast, fast_size, "fast");
  ready_.store(true, std::memory_order_release);
  return 0;
}

// ---------------------------------------------------------------------------
// Dispatch thread
// ---------------------------------------------------------------------------

void Nq_dispatcher::wake() {
  kern::Cap_idx t = thread_cap_.load();
  if (kern::cap_is_invalid(t)) return;
  kern::ipc_send(t, kern::Msg_tag(0), kern::Timeout_never);
}

void Nq_dispatcher::run() {
  // (1) Running, and let the constructor go on.
  thread_cap_ = kern::thread_self();
  running_.store(true, std::memory_order_release);
  started_.release();

  for (;;) {
    // (2) Any message is a wake-up; its contents do not matter.
    uint64_t label;
    kern::ipc_wait(&label, kern::Timeout_never);
    if (stopping_) return;

    // (3) Nothing to read before init().
    if (!ready_.load(std::memory_order_acquire)) {
      WY_LOG_ERR("ERROR: (dispatch) running environment is not ready\n");
      continue;
    }
    // (4) Answers first, then (5) commands. Entries that arrive meanwhile
    // are taken in this pass; a notification sent meanwhile waits for the
    // next wait and costs one more pass.
    drain_fast();
    drain_cmd(pool_.get());
  }
}

void Nq_dispatcher::drain_fast() {
  nq_entry e;
  while (fast_->read_next(&e)) {
    const nq_handler *h = find_sync(e.command);
    if (h) h->handler(&e);  // no row: dropped
  }
}

void Nq_dispatcher::drain_cmd(Thread_pool *pool) {
  nq_entry e;
  while (cmd_->read_next(&e)) pool->enqueue(new pool_task{nq_job_run, new nq_job{this, e}});
}

// ---------------------------------------------------------------------------
// Workers and posting
// ---------------------------------------------------------------------------

void nq_job_run(void *p) {
  auto *job = static_cast<nq_job *>(p);
  nq_entry e = job->entry;
  const nq_handler *h = job->dispatcher->find_async(e.command);
  if (h) {
    h->handler(&e);
    if (h->respond == 0) {
      delete job;
      return;
    }
  }
  // Answered as the handler left it; an unhandled command unchanged.
  job->dispatcher->post_response(e);
  delete job;
}

void Nq_dispatcher::post_response(const nq_entry &e) {
  // (1) Posting lock, then ring lock.
  std::lock_guard post(post_lock_);
  if (!ready_.load(std::memory_order_acquire)) {
    WY_LOG_ERR("ERROR: (dispatch) running environment is not ready\n");
    return;
  }
  bool written;
  {
    std::lock_guard ring(resp_->lock());
    // (2) Slot, cursor, write_index.
    written = resp_->write(e);
  }  // (3)
  if (!written) return;  // invalid header, logged by the ring
  // (4) Still under the posting lock; a failure is logged by the call.
  (void)do_smc_call(T_NOTIFY_REE, nullptr, nullptr, nullptr);
}  // (5)
