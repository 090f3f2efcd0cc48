#include "nw/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "kern/boot.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "kta_request.h"
#include "nq_cmd.h"
#include "nw/agent.h"
#include "nw/log.h"
#include "pool.h"

namespace nw {

namespace {
// NQ_RING_RESP also carries at most one file request and one time request
// of the TEE; with capacity - 1 entries at most outstanding there, this
// many commands may be outstanding at once.
constexpr uint32_t Tee_requests_outstanding = 2;
}  // namespace

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

Driver::Driver(const Config &cfg, Agent &agent) : cfg_(cfg), agent_(agent) {
  const Layout &l = cfg_.layout;
  nq_ = static_cast<uint8_t *>(kern::phys_ptr(l.nq_pa, l.nq_size()));
  vfs_ = static_cast<uint8_t *>(kern::phys_ptr(l.vfs_pa, l.vfs_size));
  pool_mem_ = static_cast<uint8_t *>(kern::phys_ptr(l.pool_pa, l.pool_size));
  // The messages lie in the pool's head, which no client maps; each slice
  // gets memory of its own, which the device hands to one client.
  pool_ = std::make_unique<Pool>(l.pool_pa, l.head_size());
  if (!nq_ || !vfs_ || !pool_mem_ || l.nq_capacity < 4) {
    log("driver: the layout does not lie in normal-world memory\n");
    state_ = State::Failed;
  }
  for (unsigned i = 0; l.slice_size() && i < l.pool_slices; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "nw_pool_slice%u", i);
    // Pieces stay for the life of the process (the TEE's tasks hold them):
    // a later world of this process with other slices finds them taken and
    // does without those slices, its clients copying through the head.
    if (long e = kern::phys_add_piece(l.slice_pa(i), l.slice_size(), name); e < 0)
      log("driver: no memory of its own for slice %u of the pool (%ld): not used\n", i, e);
  }
  uint64_t region = nq_region_size(l.nq_size());
  for (unsigned r = 0; r < NQ_RING_COUNT; ++r) {
    rings_[r].base = nq_ ? nq_ + nq_region_offset(r, l.nq_size()) : nullptr;
    rings_[r].region = region;
    rings_[r].capacity = l.nq_capacity;
  }
  max_in_flight_ = l.nq_capacity > Tee_requests_outstanding + 1
                       ? uint32_t(l.nq_capacity - 1 - Tee_requests_outstanding)
                       : 1;
  in_flight_.release(max_in_flight_);
  boot_thread_ = std::thread([this] { boot_script(); });
  if (cfg_.tee_wait_ms) watch_thread_ = std::thread([this] { watch(); });
}

Driver::~Driver() {
  stop();
  if (boot_thread_.joinable()) boot_thread_.join();
  if (watch_thread_.joinable()) watch_thread_.join();
}

void Driver::stop() {
  set_state(State::Stopped);
  // A completion that another thread is running (the watch thread's after a
  // time-out, the monitor's after an echo) ends before stop() returns: what
  // its `then` uses (the client device) may go right after.
  std::unique_lock l(lock_);
  cv_.wait(l, [&] { return completing_ == 0; });
}

void Driver::set_state(State s) {
  std::vector<Pending *> orphans;
  {
    std::lock_guard l(lock_);
    if (state_ == State::Stopped) return;
    state_ = s;
    cv_.notify_all();
    if (s == State::Failed || s == State::Stopped) {
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second->then) {
          orphans.push_back(it->second);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      if (!orphans.empty()) ++completing_;
    }
  }
  if (orphans.empty()) return;
  // Commands nobody waits for end here, without an echo.
  for (Pending *p : orphans) {
    in_flight_.release();
    p->then(nullptr);
    delete p;
  }
  completed();
}

void Driver::completed() {
  // Only stop() waits for the count; the threads that wait on cv_ for
  // anything else are not woken by every echo of the TEE.
  bool last;
  {
    std::lock_guard l(lock_);
    last = --completing_ == 0 && state_ == State::Stopped;
  }
  if (last) cv_.notify_all();
}

Driver::State Driver::state() const {
  std::lock_guard l(lock_);
  return state_;
}

bool Driver::wait_state(State s, int ms) const {
  std::unique_lock l(lock_);
  cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
    return state_ == s || state_ == State::Failed || state_ == State::Stopped;
  });
  return state_ == s;
}

std::string Driver::build_tag() const {
  std::lock_guard l(lock_);
  return tag_;
}

// ---------------------------------------------------------------------------
// Monitor side
// ---------------------------------------------------------------------------

std::array<uint64_t, 2> Driver::on_get_nq_memory() {
  if (!nq_) return {0, 0};
  // A cleared block; RESP and FAST ready, CMD after the tag is read.
  memset(nq_, 0, cfg_.layout.nq_size());
  for (unsigned r : {NQ_RING_RESP, NQ_RING_FAST}) {
    rings_[r].cursor = 0;
    rings_[r].hdr()->capacity = rings_[r].capacity;
    nq_store_release(&rings_[r].hdr()->write_index, 0);
  }
  return {cfg_.layout.nq_pa, cfg_.layout.nq_size()};
}

void Driver::on_gateway_ready() {
  std::lock_guard l(lock_);
  gateway_ready_ = true;
  cv_.notify_all();
}

// T_NOTIFY_REE arrives on the monitor's thread: NQ_RING_RESP is drained
// right here, so that an echo reaches its waiting command without another
// thread in between. The TEE's own requests are answered on the same thread
// once the call is answered (answer_requests()): the TEE's thread that
// notified goes on to wait for the answer meanwhile, and no other thread is
// woken between a request and its answer.
void Driver::on_notify_ree() { drain_resp(); }

void Driver::on_boot_failed() {
  log("driver: the TEE reports a failed start\n");
  set_state(State::Failed);
}

void Driver::on_tee_call() { last_tee_call_us_.store(kern::now_us(), std::memory_order_relaxed); }

size_t Driver::outstanding() const {
  std::lock_guard l(lock_);
  return pending_.size();
}

void Driver::add_pending(const Key &key, Pending *p) {
  if (pending_.empty()) busy_since_us_ = kern::now_us();
  pending_.emplace(key, p);
}

// The TEE is gone when it has made no monitor call for tee_wait_ms while
// commands have been outstanding: its gateway (and with it its yield
// threads, which call the monitor every millisecond) has ended. Checked
// four times per bound.
void Driver::watch() {
  const uint64_t bound_us = uint64_t(cfg_.tee_wait_ms) * 1000;
  const auto period = std::chrono::milliseconds(std::max<int64_t>(1, kern::real_ms(cfg_.tee_wait_ms / 4)));
  std::unique_lock l(lock_);
  while (state_ != State::Stopped) {
    cv_.wait_for(l, period);
    if (state_ != State::Booting && state_ != State::Started) continue;
    if (pending_.empty()) continue;
    const uint64_t now = kern::now_us();
    const uint64_t since = std::max(busy_since_us_, last_tee_call_us_.load(std::memory_order_relaxed));
    if (now < since + bound_us) continue;
    log("driver: the TEE has made no monitor call for %u ms with %zu commands outstanding: it is "
        "gone\n",
        unsigned((now - since) / 1000), pending_.size());
    l.unlock();
    set_state(State::Failed);
    l.lock();
  }
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

void Driver::boot_script() {
  {
    std::unique_lock l(lock_);
    cv_.wait(l, [&] { return gateway_ready_ || state_ == State::Stopped; });
    if (state_ == State::Stopped || state_ == State::Failed) return;
    // (1) The build tag: u32 length at +0, the text at +4.
    uint32_t len;
    memcpy(&len, nq_, 4);
    if (len != NQ_BUILD_TAG_LEN) log("driver: build tag of %u bytes, expected 97\n", len);
    tag_.assign(reinterpret_cast<const char *>(nq_ + NQ_BUILD_TAG_OFFSET), NQ_BUILD_TAG_LEN);
  }
  // (2) Only now the CMD header, over the tag.
  {
    std::lock_guard l(cmd_lock_);
    Ring &cmd = rings_[NQ_RING_CMD];
    cmd.cursor = 0;
    cmd.hdr()->capacity = cmd.capacity;
    nq_store_release(&cmd.hdr()->write_index, 0);
  }
  set_state(State::Booting);
  if (!cfg_.run_startup) {
    set_state(State::Started);
    return;
  }

  // (3) File buffer and pool, then (4) the TEE's start.
  nq_entry e{};
  e.command = NQ_CMD_SETUP_SECURE_SERVICE;
  e.type = NQ_TYPE_VFS;
  e.param0 = cfg_.layout.vfs_pa;
  e.param1 = cfg_.layout.vfs_size;
  if (!command(e)) return;
  e = {};
  e.command = NQ_CMD_CLIENTAPI;
  e.type = NQ_CLIENTAPI_REGISTER_SHM;
  e.param0 = cfg_.layout.pool_pa;
  e.param1 = cfg_.layout.pool_size;
  if (!command(e)) return;
  e = {};
  e.command = NQ_CMD_BOOT_TEE;
  if (!command(e)) return;
  log("driver: the TEE has started\n");
  set_state(State::Started);
}

// ---------------------------------------------------------------------------
// Posting
// ---------------------------------------------------------------------------

void Driver::post(Ring &ring, std::mutex &lock, const nq_entry &e) {
  std::lock_guard l(lock);
  memcpy(ring.slot(ring.cursor), &e, sizeof(e));
  ring.cursor = (ring.cursor + 1) % ring.capacity;
  nq_store_release(&ring.hdr()->write_index, ring.cursor);
}

void Driver::raise() {
  long r = kern::icu_raise(cfg_.notify_irq);
  if (r != 0) log("driver: no interrupt bound to %u (%ld)\n", cfg_.notify_irq, r);
}

bool Driver::take_place() {
  while (!in_flight_.try_acquire_for(std::chrono::milliseconds(50))) {
    State s = state();
    if (s == State::Failed || s == State::Stopped) return false;
  }
  return true;
}

void Driver::command_async(const nq_entry &e, std::function<void(const nq_entry *)> then) {
  if (!take_place()) {
    then(nullptr);
    return;
  }
  auto *p = new Pending;
  p->then = std::move(then);
  {
    std::lock_guard l(lock_);
    if (state_ == State::Failed || state_ == State::Stopped) {
      in_flight_.release();
      auto fn = std::move(p->then);
      delete p;
      fn(nullptr);
      return;
    }
    add_pending(Key{e.command, e.type, e.param0}, p);
  }
  post(rings_[NQ_RING_CMD], cmd_lock_, e);
  raise();
}

bool Driver::command(const nq_entry &e, nq_entry *echo) {
  // (1) A place among the outstanding commands.
  if (!take_place()) return false;
  Pending p;
  Key key{e.command, e.type, e.param0};
  {
    std::lock_guard l(lock_);
    if (state_ == State::Failed || state_ == State::Stopped) {
      in_flight_.release();
      return false;
    }
    add_pending(key, &p);
  }
  // (2) Post and notify.
  post(rings_[NQ_RING_CMD], cmd_lock_, e);
  raise();

  // (3) Wait for the echo (3A), or for the end of the TEE (3B).
  std::unique_lock l(lock_);
  cv_.wait(l, [&] { return p.done || state_ == State::Failed || state_ == State::Stopped; });
  if (!p.done) {
    // (3B) Cancelled: the echo, should it still come, finds no one.
    for (auto it = pending_.find(key); it != pending_.end() && it->first == key; ++it)
      if (it->second == &p) {
        pending_.erase(it);
        break;
      }
  }
  in_flight_.release();
  if (p.done && echo) *echo = p.echo;
  return p.done;
}

void Driver::client_request(Tee_request &r) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  client_request_async(std::move(r), [&](Tee_request &out) {
    std::lock_guard l(m);
    r = std::move(out);
    finished = true;
    cv.notify_all();
  });
  std::unique_lock l(m);
  cv.wait(l, [&] { return finished; });
}

void Driver::client_request_async(Tee_request r, Done done) {
  r.ret = Tee_result::Communication;
  r.origin = Tee_origin::Comms;
  // (1) Only once the TEE has started; a TEE that does not start within
  // the bound ends the request with communication.
  {
    std::unique_lock l(lock_);
    auto started_or_ended = [&] {
      return state_ == State::Started || state_ == State::Failed || state_ == State::Stopped;
    };
    if (cfg_.tee_wait_ms)
      cv_.wait_for(l, std::chrono::milliseconds(kern::real_ms(cfg_.tee_wait_ms)), started_or_ended);
    else
      cv_.wait(l, started_or_ended);
    if (state_ != State::Started) {
      if (!started_or_ended()) log("driver: the TEE has not started: request refused\n");
      return done(r);
    }
  }

  // (2) The message in the pool's head: checked and laid out once, before
  // any of it is reserved. Bytes that are not in a slice go through the
  // head, so it bounds them (a slice reference carries none).
  Kta_msg_layout layout;
  if (uint32_t bad = kta_msg_layout(r, cfg_.layout.head_size(), layout)) {
    // Nothing reached the TEE: no bytes go back.
    for (unsigned i = 0; i < r.nparams && i < 4; ++i) r.params[i].data.clear();
    r.ret = bad;
    return done(r);
  }
  uint64_t size = layout.size;
  auto pa = pool_->alloc(size);
  if (!pa) {
    r.ret = Tee_result::Out_of_memory;
    return done(r);
  }
  uint8_t *msg = pool_mem_ + (*pa - cfg_.layout.pool_pa);
  kta_msg_write(r, layout, msg, *pa);

  // (3) The request; (4) its echo, on the thread that drains the answers.
  nq_entry e{};
  e.command = NQ_CMD_CLIENTAPI;
  e.type = NQ_CLIENTAPI_REQUEST;
  e.param0 = *pa;
  e.param1 = size;
  auto req = std::make_shared<Tee_request>(std::move(r));
  command_async(e, [this, req, layout, msg, pa = *pa, size,
                     done = std::move(done)](const nq_entry *echo) {
    if (echo) kta_msg_read(*req, layout, msg);
    pool_->free(pa, size);
    done(*req);
  });
}

// ---------------------------------------------------------------------------
// NQ_RING_RESP
// ---------------------------------------------------------------------------

void Driver::answer_requests() {
  for (;;) {
    nq_entry e;
    {
      std::lock_guard l(lock_);
      if (to_answer_.empty() || state_ == State::Stopped) return;
      e = to_answer_.front();
      to_answer_.pop_front();
    }
    answer(e);
  }
}

void Driver::drain_resp() {
  Ring &resp = rings_[NQ_RING_RESP];
  for (;;) {
    // write_index is the TEE's: checked before any slot is read.
    uint64_t w = nq_load_acquire(&resp.hdr()->write_index);
    if (w >= resp.capacity) {
      std::lock_guard l(lock_);
      if (!resp_invalid_logged_) log("driver: NQ_RING_RESP write_index %llu out of range\n",
                                     (unsigned long long)w);
      resp_invalid_logged_ = true;
      return;
    }
    if (w == resp.cursor) return;
    nq_entry e;
    memcpy(&e, resp.slot(resp.cursor), sizeof(e));
    resp.cursor = (resp.cursor + 1) % resp.capacity;

    if (e.command == NQ_CMD_REE_ANSWER) {
      std::lock_guard l(lock_);
      tee_requests_.push_back(e);
      if (hold_) {
        held_.push_back(e);
      } else {
        to_answer_.push_back(e);
      }
      continue;
    }
    // An echo: the first outstanding command it matches.
    Pending *async = nullptr;
    {
      std::lock_guard l(lock_);
      auto it = pending_.find(Key{e.command, e.type, e.param0});
      if (it == pending_.end()) {
        log("driver: answer to no outstanding command (command %llu type %llu)\n",
            (unsigned long long)e.command, (unsigned long long)e.type);
        continue;
      }
      it->second->echo = e;
      if (it->second->then) {
        async = it->second;
        ++completing_;
      } else {
        it->second->done = true;
        cv_.notify_all();
      }
      pending_.erase(it);
    }
    if (async) {
      in_flight_.release();
      async->then(&async->echo);
      delete async;
      completed();
    }
  }
}

void Driver::answer(const nq_entry &req) {
  nq_entry a{};
  a.command = NQ_CMD_REE_ANSWER;
  a.type = req.type;
  a.cookie = req.cookie;
  if (req.type == NQ_TYPE_VFS) {
    agent_.handle(vfs_, cfg_.layout.vfs_size);
  } else if (req.type == NQ_TYPE_REETIME) {
    auto [s, us] = agent_.time(req.param0);
    a.param1 = s;
    a.param2 = us;
  } else {
    log("driver: TEE request of unknown type %llu\n", (unsigned long long)req.type);
  }
  post(rings_[NQ_RING_FAST], fast_lock_, a);
  raise();
}

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------

void Driver::corrupt_header(unsigned ring, uint64_t capacity, uint64_t write_index) {
  std::lock_guard l(ring == NQ_RING_FAST ? fast_lock_ : cmd_lock_);
  rings_[ring].hdr()->capacity = capacity;
  nq_store_release(&rings_[ring].hdr()->write_index, write_index);
}

void Driver::hold_answers(bool hold) {
  std::vector<nq_entry> release;
  {
    std::lock_guard l(lock_);
    hold_ = hold;
    if (!hold) release.swap(held_);
  }
  for (const nq_entry &e : release) answer(e);
}

void Driver::surplus_answer(uint64_t type) {
  nq_entry a{};
  a.command = NQ_CMD_REE_ANSWER;
  a.type = type;
  post(rings_[NQ_RING_FAST], fast_lock_, a);
  raise();
}

std::vector<nq_entry> Driver::tee_requests() const {
  std::lock_guard l(lock_);
  return tee_requests_;
}

}  // namespace nw
