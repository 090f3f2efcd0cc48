// Test fixture: a scripted secure side for the normal-world stand-in,
// written from the shared layouts alone. It plays the gateway (start-up
// calls, the notification interrupt, Nq_memory) and the loader (client
// requests in the pool, with one echo TA), records what it receives and
// answers as the test tells it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kta_msg.h"
#include "nq_cmd.h"
#include "nq_memory.h"
#include "smc_ids.h"

namespace nwtest {

// The echo TA's UUID, and its commands.
constexpr uint8_t Echo_uuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                   0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
enum Echo_cmd : uint32_t {
  Echo_add = 1,       // value inout: a + 1, b = 2 (a + 1)
  Echo_reverse = 2,   // memref inout: bytes reversed
  Echo_upper = 3,     // memref in -> memref out, upper case; short buffer: size needed
  Echo_untaken = 5,   // left untouched, as a request no handler took
};

// Incoming entries go from the interrupt through run(), read() and take() to finish(), which lets
// loader() edit the message in the pool and then posts the answer. Released commands go through
// finish() on the thread that calls hold(false) or release_held(), so answers can come from two
// threads at once.
class Fake_tee {
 public:
  // Takes the gateway's steps up to T_GATEWAY_READY; with `hold_commands`
  // no command is answered until hold(false).
  explicit Fake_tee(bool hold_commands = false) : hold_(hold_commands) {
    irq_num_ = unsigned(smc(T_GET_NOTIFY_IRQ)[0]);
    irq_ = kern::cap_alloc();
    kern::create_irq(irq_);
    kern::Utcb *u = kern::utcb();
    u->mr[0] = 0;
    u->mr[1] = irq_num_;
    kern::put_cap_item(2, irq_, kern::Rights::RWS, kern::Rights::Obj_all);
    kern::ipc_call(kern::get_cap("icu"), kern::Msg_tag(0, 2, 1));

    // The reply carries the queue's physical address in word 1 and its size in word 2; each ring
    // then starts at a multiple of region_.
    auto nq = smc(T_GET_NQ_MEMORY);
    nq_size_ = nq[2];
    nq_ = static_cast<uint8_t *>(kern::phys_ptr(nq[1], nq_size_));
    region_ = nq_region_size(nq_size_);
    uint32_t len = NQ_BUILD_TAG_LEN;
    // The tag is a 4-byte length followed by the letters, and it is in place before
    // T_GATEWAY_READY. expected_tag() repeats the same formula, so change both together.
    memcpy(nq_, &len, 4);
    for (unsigned i = 0; i < NQ_BUILD_TAG_LEN; ++i) nq_[4 + i] = uint8_t('a' + i % 26);
    // The thread uses nq_, region_ and irq_, so it starts after they are set, yet before the ready
    // call, after which commands may arrive.
    thread_ = std::thread([this] { run(); });
    smc(T_GATEWAY_READY);
  }
  ~Fake_tee() {
    // run() looks at stop_ only after irq_wait() returns, so the flag is set first and the trigger
    // then wakes the thread; without the trigger, join() could block forever.
    stop_ = true;
    kern::irq_trigger(irq_);
    thread_.join();
  }

  static std::string expected_tag() {
    std::string t;
    for (unsigned i = 0; i < NQ_BUILD_TAG_LEN; ++i) t += char('a' + i % 26);
    return t;
  }

  std::array<uint64_t, 4> smc(uint64_t id, uint64_t a1 = 0) {
    kern::Utcb *u = kern::utcb();
    u->mr[0] = id;
    u->mr[1] = a1;
    // All eight words are sent, so the unused ones are cleared of what an earlier call left there.
    for (unsigned i = 2; i < 8; ++i) u->mr[i] = 0;
    kern::ipc_call(kern::get_cap("arm_smc"), kern::Msg_tag(SMC_CALL_LABEL, 8));
    return {u->mr[0], u->mr[1], u->mr[2], u->mr[3]};
  }

  // --- what it saw ---------------------------------------------------------
  std::vector<nq_entry> commands() {
    std::lock_guard l(lock_);
    return commands_;
  }
  bool wait_commands(size_t n, int ms = 10000) {
    std::unique_lock l(lock_);
    // commands_ never shrinks, so n counts from construction, not from this call.
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return commands_.size() >= n; });
  }
  // Commands received but not yet answered.
  size_t outstanding() {
    std::lock_guard l(lock_);
    return held_.size();
  }
  size_t max_outstanding() {
    std::lock_guard l(lock_);
    // The high-water mark of held_; releasing commands does not lower it.
    return max_held_;
  }
  uint32_t last_login() {
    std::lock_guard l(lock_);
    return last_login_;
  }
  std::vector<uint32_t> closed_sessions() {
    std::lock_guard l(lock_);
    return closed_;
  }

  // --- what it does ------------------------------------------------------
  // Commands are answered at once unless held; held ones go on release().
  // Answers the commands held so far and goes on holding the later ones.
  void release_held() {
    std::vector<nq_entry> go;
    {
      std::lock_guard l(lock_);
      go.swap(held_);
    }
    // finish() runs without lock_, because loader() takes that mutex for opens and closes and
    // would deadlock on it.
    for (nq_entry &e : go) finish(e);
  }

  void hold(bool on) {
    std::vector<nq_entry> go;
    {
      std::lock_guard l(lock_);
      // The flag changes and the list empties under one lock, the same one take() decides under,
      // so no command can slip into held_ after the release and stay there.
      hold_ = on;
      if (!on) go.swap(held_);
    }
    for (nq_entry &e : go) finish(e);
  }

  // Notifications (T_NOTIFY_REE) whose monitor call has come back.
  unsigned notified() const { return notified_.load(); }

  // A request of the TEE on NQ_RING_RESP; waits for its answer on FAST.
  bool tee_request(uint64_t type, uint64_t param0, nq_entry *answer, int ms = 10000) {
    nq_entry e{};
    e.command = NQ_CMD_REE_ANSWER;
    e.type = type;
    e.cookie = 0xC00C1E + type;
    e.param0 = param0;
    post(e);
    std::unique_lock l(lock_);
    // An answer that came before the wait began is already in answers_ and ends it at once.
    // Matching is by type alone, oldest first, so an unclaimed answer of the same type would be
    // taken instead.
    bool got = cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (auto &a : answers_)
        if (a.type == type) return true;
      return false;
    });
    if (!got) return false;
    for (auto it = answers_.begin(); it != answers_.end(); ++it)
      if (it->type == type) {
        *answer = *it;
        // A claimed answer is removed, so answers() shows only those no request has picked up.
        answers_.erase(it);
        break;
      }
    return true;
  }
  std::vector<nq_entry> answers() {
    std::lock_guard l(lock_);
    return {answers_.begin(), answers_.end()};
  }

  uint8_t *vfs() {
    std::lock_guard l(lock_);
    return vfs_pa_ ? static_cast<uint8_t *>(kern::phys_ptr(vfs_pa_, vfs_size_)) : nullptr;
  }
  uint32_t vfs_size() {
    std::lock_guard l(lock_);
    return vfs_size_;
  }
  volatile nq_header *header(unsigned ring) {
    return reinterpret_cast<volatile nq_header *>(nq_ + ring * region_);
  }

 private:
  nq_entry *slot(unsigned ring, uint64_t i) {
    return reinterpret_cast<nq_entry *>(nq_ + ring * region_ + nq_slot_offset(i));
  }

  bool read(unsigned ring, uint64_t &cursor, nq_entry *e) {
    uint64_t cap = header(ring)->capacity;
    // The acquire load pairs with the writer's release, making the entry's bytes visible before
    // they are copied. The cursor stays with the caller and is not written back to the ring.
    uint64_t w = nq_load_acquire(&header(ring)->write_index);
    if (!nq_header_valid(cap, w, region_) || cursor == w) return false;
    memcpy(e, slot(ring, cursor), sizeof(*e));
    cursor = (cursor + 1) % cap;
    return true;
  }

  void post(const nq_entry &e) {
    // Worker and test threads both post. The lock spans the slot, the index and the notification,
    // so entries are published one at a time and in order.
    std::lock_guard l(post_lock_);
    uint64_t cap = header(NQ_RING_RESP)->capacity;
    memcpy(slot(NQ_RING_RESP, resp_w_), &e, sizeof(e));
    resp_w_ = (resp_w_ + 1) % cap;
    // The index moves only after the entry is complete; a reader that sees the new index also sees
    // the whole entry.
    nq_store_release(&header(NQ_RING_RESP)->write_index, resp_w_);
    smc(T_NOTIFY_REE);
    notified_.fetch_add(1);
  }

  void run() {
    uint64_t cmd_r = 0, fast_r = 0;
    for (;;) {
      kern::irq_wait(irq_);
      if (stop_) return;
      nq_entry e;
      // One interrupt may stand for several entries, so both rings are drained until empty before
      // the next wait.
      while (read(NQ_RING_FAST, fast_r, &e)) {
        std::lock_guard l(lock_);
        answers_.push_back(e);
        cv_.notify_all();
      }
      while (read(NQ_RING_CMD, cmd_r, &e)) take(e);
    }
  }

  void take(nq_entry e) {
    bool held;
    {
      std::lock_guard l(lock_);
      commands_.push_back(e);
      if (e.command == NQ_CMD_SETUP_SECURE_SERVICE && e.type == NQ_TYPE_VFS) {
        vfs_pa_ = e.param0;
        vfs_size_ = uint32_t(e.param1);
      }
      if (e.command == NQ_CMD_CLIENTAPI && e.type == NQ_CLIENTAPI_REGISTER_SHM) {
        // Later requests are checked against this range. Until it is registered pool_size_ is 0,
        // and pool_at() returns null for any non-zero length.
        pool_pa_ = e.param0;
        pool_size_ = e.param1;
      }
      held = hold_;
      if (held) {
        held_.push_back(e);
        if (held_.size() > max_held_) max_held_ = held_.size();
      }
      cv_.notify_all();
    }
    if (!held) finish(e);
  }

  void finish(nq_entry e) {
    // Only client requests reach the loader; its results go into the pool message, and the entry
    // itself is posted back unchanged.
    if (e.command == NQ_CMD_CLIENTAPI && e.type == NQ_CLIENTAPI_REQUEST) loader(e.param0);
    post(e);
  }

  // --- the loader and the echo TA ------------------------------------------
  uint8_t *pool_at(uint64_t pa, uint64_t len) {
    // Written without pa + len, which could wrap. With a pool of 0x1000 bytes, a 16-byte block at
    // offset 0xff8 fails, since 0xff8 is above 0xff0.
    if (pa < pool_pa_ || len > pool_size_ || pa - pool_pa_ > pool_size_ - len) return nullptr;
    return static_cast<uint8_t *>(kern::phys_ptr(pa, len));
  }

  void loader(uint64_t pa) {
    auto *m = reinterpret_cast<Kta_msg_arg *>(pool_at(pa, KTA_MSG_HEADER_SIZE));
    // The header is checked first because num_params must be read from it before the full size is
    // known. A message refused here is left untouched, but finish() still posts its answer.
    if (!m || pa % 8 || !pool_at(pa, KTA_MSG_ARG_SIZE(m->num_params))) return;
    unsigned meta = 0;
    if (m->cmd == KTA_MSG_CMD_OPEN_SESSION) {
      meta = 2;
      // Origin 3 and session 0 stand for every failed open; they are replaced only once the UUID
      // matches.
      m->ret_origin = 3;
      m->session = 0;
      // The count is tested before the two meta parameters are read. Between 2 and 6 parameters
      // pass, leaving at most four for the TA.
      if (m->num_params < 2 || m->params[0].attr != KTA_MSG_ATTR_META_VALUE_INPUT ||
          m->params[1].attr != KTA_MSG_ATTR_META_VALUE_INPUT || m->num_params - 2 > 4) {
        m->ret = 0xFFFF0006;
        return;
      }
      uint8_t uuid[16];
      memcpy(uuid, &m->params[0].a, 8);
      memcpy(uuid + 8, &m->params[0].b, 8);
      {
        std::lock_guard l(lock_);
        // Recorded before the UUID is compared, so an open of an unknown TA updates it too.
        last_login_ = uint32_t(m->params[1].c);
      }
      if (memcmp(uuid, Echo_uuid, 16) != 0) {
        m->ret = 0xFFFF0008;
        return;
      }
      m->session = next_session_++;
      m->ret = 0;
      m->ret_origin = 4;
      return;
    }
    if (m->cmd == KTA_MSG_CMD_CLOSE_SESSION) {
      std::lock_guard l(lock_);
      closed_.push_back(m->session);
      m->ret = 0;
      m->ret_origin = 3;
      return;
    }
    // Returns before ret and ret_origin are written, so the requester finds its own initial values
    // there.
    if (m->func == Echo_untaken) return;
    Kta_msg_param *p = m->params + meta;
    m->ret_origin = 4;
    m->ret = 0;
    switch (m->func) {
      case Echo_add:
        // The sum wraps at 32 bits: 41 gives a = 42 and b = 84, while 0xffffffff gives 0 and 0.
        p[0].a = uint32_t(p[0].a) + 1;
        p[0].b = 2 * p[0].a;
        break;
      case Echo_reverse: {
        uint8_t *b = pool_at(p[0].a, p[0].b);
        if (!b) {
          m->ret = 0xFFFF0006;
          break;
        }
        // Swaps inwards from both ends; of 5 bytes, 0 and 4 then 1 and 3 change places and the
        // middle one stays.
        for (uint64_t i = 0; i < p[0].b / 2; ++i) std::swap(b[i], b[p[0].b - 1 - i]);
        break;
      }
      case Echo_upper: {
        uint8_t *in = pool_at(p[0].a, p[0].b), *out = pool_at(p[1].a, p[1].b);
        if (!in || !out) {
          m->ret = 0xFFFF0006;
          break;
        }
        uint64_t need = p[0].b;
        if (p[1].b < need) {
          // With 10 input bytes and room for 4, the size becomes 10, the error is set and no
          // output byte is written.
          p[1].b = need;
          m->ret = 0xFFFF0010;
          break;
        }
        for (uint64_t i = 0; i < need; ++i) out[i] = uint8_t(toupper(in[i]));
        p[1].b = need;
        break;
      }
      default:
        m->ret = 0xFFFF000A;
        break;
    }
  }

  unsigned irq_num_;
  kern::Cap_idx irq_;
  uint8_t *nq_;
  uint64_t nq_size_, region_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex post_lock_;  // guards resp_w_ and the RESP slots
  uint64_t resp_w_ = 0;
  std::mutex lock_;  // guards everything below
  // Signalled for new commands and for new answers alike, so each wait needs its own predicate.
  std::condition_variable cv_;
  std::vector<nq_entry> commands_;
  std::deque<nq_entry> answers_;
  bool hold_;
  std::atomic<unsigned> notified_{0};
  std::vector<nq_entry> held_;
  size_t max_held_ = 0;
  uint64_t vfs_pa_ = 0, pool_pa_ = 0, pool_size_ = 0;
  uint32_t vfs_size_ = 0;
  // Starts above 0, the value a failed open reports; the first two sessions are 0x100 and 0x101.
  uint32_t next_session_ = 0x100;
  uint32_t last_login_ = ~0u;
  std::vector<uint32_t> closed_;
};

}  // namespace nwtest
