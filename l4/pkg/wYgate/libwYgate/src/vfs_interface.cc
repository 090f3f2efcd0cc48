// Vfs_interface: normal-world files, properties and RPMB through
// vfs_share_memory and "wygate_vfs".
#include "vfs_interface.h"

#include <cstring>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "vfs_share_memory.h"
#include "wy_gate.h"
#include "wy_log.h"
#include "wy_pf_mm.h"
#include "wygate_services.h"

// Each file, property, directory and RPMB call becomes one or more exchanges over a single shared
// buffer: header and data go in, the gateway is called, and the agent's signed result comes back
// in the first word. string_cycle and word_cycle run a whole exchange; methods such as vfs_read
// and vfs_ioctl run the same steps themselves because they copy bulk data while the semaphore is
// held. Negative results are negated into last_error_, and for many descriptor calls into
// fd_errors_ too. A request must pass ready_service before it touches shm_ or sem_, since
// initialize sets both.
Vfs_interface Vfs_interface::_instance;

namespace {

// Flags of the buffer's mapping: read-write, non-secure.
constexpr uint32_t Map_flags = 5;
// The header before the data area; every length word counts it.
constexpr uint32_t Header = VFS_SHM_DATA_OFFSET;
// The smallest VFS_OP_GET_BUFFER reply: u64 address, u32 size.
constexpr unsigned Buffer_reply_bytes = 12;

// vfs_readdir copies entries as raw blocks of VFS_DIRENT_SIZE into the caller's array, so the
// caller's entry size has to be the same or later entries would land at wrong offsets.
static_assert(WOLK_VFS_DIRENT_SIZE == VFS_DIRENT_SIZE);

// Folds the two ways an IPC can fail into one number: a transport error is taken from the UTCB,
// otherwise the label itself is the value. Call it right after the IPC, before another one can
// overwrite the UTCB's error.
long ipc_value(kern::Msg_tag t) {
  if (t.has_error()) return kern::ipc_error_result(kern::utcb()->error);
  return long(t.label);
}

// memcpy keeps the store valid at any address, aligned or not.
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

}  // namespace

// (3) to (7): the file-buffer semaphore over one request, given back on
// every path. A failed down is not looked at: the request goes ahead.
class Vfs_interface::Held {
 public:
  // The capability is copied from the member of Vfs_interface, so initialize must have filled that
  // in before a Held is built.
  explicit Held(kern::Cap_idx sem) : sem_(sem) { (void)kern::sem_down(sem_); }
  ~Held() { (void)kern::sem_up(sem_); }
  // A copy would run sem_up a second time for a single sem_down and let two requests into the
  // buffer at once.
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;

 private:
  kern::Cap_idx sem_;
};

// Gives back the semaphore's capability slot and drops the per-descriptor errors; the buffer's
// mapping is not undone here.
Vfs_interface::~Vfs_interface() {
  std::lock_guard l(error_lock_);
  fd_errors_.clear();
  if (!kern::cap_is_invalid(sem_)) kern::cap_free(sem_);
  sem_ = kern::Cap_invalid;
}

// ---------------------------------------------------------------------------
// The buffer
// ---------------------------------------------------------------------------

int Vfs_interface::initialize(int verbose) {
  // (1) Mapped already.
  if (shm_.load(std::memory_order_acquire) && capacity_.load()) return 0;
  std::lock_guard l(init_lock_);
  // Second look under the lock: threads that raced on the first request wait above, and the losers
  // return here instead of mapping again and replacing sem_.
  if (shm_.load(std::memory_order_acquire) && capacity_.load()) return 0;

  // (2)
  kern::Cap_idx svc = kern::get_cap(service_);
  if (kern::cap_is_invalid(svc)) {
    if (verbose) WY_LOG_ERR("Failed! Could not get '%s' capability!\n", service_);
    return -1;
  }
  // (3) A slot for the semaphore; one fetched before goes back first.
  if (!kern::cap_is_invalid(sem_)) {
    // An attempt that got its semaphore but then failed to map leaves sem_ set; without this, each
    // retry would use up another slot.
    kern::cap_free(sem_);
    sem_ = kern::Cap_invalid;
  }
  kern::Cap_idx slot = kern::cap_alloc();
  if (kern::cap_is_invalid(slot)) {
    if (verbose) WY_LOG_ERR("Failed to alloc capability.\n");
    return -2;
  }
  // (4) Address, size and the semaphore.
  kern::Utcb *u = kern::utcb();
  u->mr[0] = VFS_OP_GET_BUFFER;
  // Offers the empty slot for the capability in the reply; the semaphore arrives there, not in the
  // message words.
  u->rcv.caps[0] = slot;
  u->rcv.ncaps = 1;
  kern::Msg_tag t = kern::ipc_call(svc, kern::Msg_tag(WYGATE_VFS_PROTO, 1));
  // Closes the receive window again, so that later calls through this UTCB, such as the one in
  // trigger, do not offer the slot once more.
  u->rcv.ncaps = 0;
  long r = ipc_value(t);
  // Words are 8 bytes: a one-word reply gives 8, less than 12, and is refused, while two words
  // give 16 and pass.
  if (r == 0 && t.words * 8u < Buffer_reply_bytes) r = kern::Short_reply;
  if (r < 0) {
    if (verbose) WY_LOG_ERR("Failed! Query of  memory capability, return %d\n", int(r));
    kern::cap_free(slot);
    return -3;
  }
  // Both values leave the UTCB before wy_pf_mm_map runs, as an IPC made there may overwrite the
  // message registers.
  uint64_t pa = u->mr[0];
  uint32_t size = uint32_t(u->mr[1]);
  // Kept even if the steps below fail; the next attempt frees it in step (3).
  sem_ = slot;
  // (5) A buffer without a data area is not used at all.
  if (size <= Header) {
    if (verbose) WY_LOG_ERR("Failed! vfs share memory of %u bytes has no data area\n", size);
    return -4;
  }
  void *va = nullptr;
  int m = wy_pf_mm_map(pa, size, Map_flags, &va);
  if (m != 0) {
    if (verbose) WY_LOG_ERR("Failed to map vfs share memory(err=%d)\n", m);
    return -4;
  }
  // (6) For the life of the process.
  capacity_.store(size - Header);
  // Stored after capacity_ and with release order, so a thread whose acquire load sees the pointer
  // also sees the capacity. Swapping the two stores would let a reader find the buffer with
  // capacity 0.
  shm_.store(static_cast<uint8_t *>(va), std::memory_order_release);
  return 0;
}

// Not a mere query: it tries to map the buffer if that has not happened yet, and reports a failure
// only as 0, without a log line.
int Vfs_interface::vfs_ready() { return initialize(0) == 0 ? 1 : 0; }

// The order matters to callers: a valid return means that shm_, capacity_ and sem_ are set, so
// they build their Held only afterwards. The service is looked up anew for each request.
kern::Cap_idx Vfs_interface::ready_service() {
  if (initialize(1) < 0) return kern::Cap_invalid;
  kern::Cap_idx svc = kern::get_cap(service_);
  if (kern::cap_is_invalid(svc)) WY_LOG_ERR("Failed! Could not get '%s' capability!\n", service_);
  return svc;
}

// Reports on the transport only. A return of 0 means the exchange took place; whether the
// operation itself worked is told by result().
long Vfs_interface::trigger(kern::Cap_idx service) {
  kern::utcb()->mr[0] = VFS_OP_REQUEST;
  kern::Msg_tag t = kern::ipc_call(service, kern::Msg_tag(WYGATE_VFS_PROTO, 1));
  long r = ipc_value(t);
  if (r >= 0 && t.items != 0) r = kern::Short_reply;  // no reply carries items
  if (r >= 0) return 0;
  WY_LOG_ERR("Failed! Ipc trigger, return %d\n", int(r));
  return r;
}

// The fields are stored one by one at their offsets in vfs_share_memory. Call it with the
// semaphore held and before trigger, because the header is shared by every request of the process.
void Vfs_interface::put_header(uint32_t command, uint32_t length, uint32_t a0, uint32_t a1,
                               uint32_t a2) {
  uint8_t *p = shm_.load();
  put32(p + offsetof(vfs_share_memory, command), command);
  put32(p + offsetof(vfs_share_memory, length), length);
  put32(p + offsetof(vfs_share_memory, arg0), a0);
  put32(p + offsetof(vfs_share_memory, arg1), a1);
  put32(p + offsetof(vfs_share_memory, arg2), a2);
}

// The agent's result takes the place of the command word at the start of the buffer, so this is
// meaningful only after trigger returned 0. The volatile load gives callers one value that they
// both check and use.
int32_t Vfs_interface::result() const {
  return *reinterpret_cast<const volatile int32_t *>(shm_.load());
}

// The parameter is 64 bits wide so that callers can add 32-bit lengths without wrapping: 4 +
// 0xFFFFFFFF stays 0x100000003 and is refused.
bool Vfs_interface::fits(uint64_t bytes) const {
  if (bytes <= capacity_.load()) return true;
  WY_LOG_ERR("Failed! %llu bytes do not fit vfs share memory (%u)\n", (unsigned long long)bytes,
             capacity_.load());
  return false;
}

// Strings lie back to back, each with its terminator: "a" and "bc" take 2 + 3 = 5 bytes. A null
// second adds nothing, whereas an empty one still adds its single zero byte. The first must not be
// null.
bool Vfs_interface::put_strings(const char *first, const char *second, uint32_t *bytes) {
  uint64_t n1 = strlen(first) + 1, n2 = second ? strlen(second) + 1 : 0;
  if (!fits(n1 + n2)) return false;
  uint8_t *data = shm_.load() + Header;
  memcpy(data, first, n1);
  if (second) memcpy(data + n1, second, n2);
  *bytes = uint32_t(n1 + n2);
  return true;
}

namespace {
// The error number of a failed answer; the agent's result is the normal
// world's word, and INT32_MIN has no negation in 32 bits (it stays itself).
int32_t error_of(int32_t result) { return int32_t(0u - uint32_t(result)); }
}  // namespace

// For results that belong to no open descriptor; the stored number is positive, so a result of -2
// is kept as 2.
void Vfs_interface::set_error(int32_t result) {
  std::lock_guard l(error_lock_);
  last_error_ = error_of(result);
}

// Records the failure twice, so that vfs_errno reports it until the next failure and vfs_ferror
// until the descriptor is closed.
void Vfs_interface::set_fd_error(int fd, int32_t result) {
  std::lock_guard l(error_lock_);
  last_error_ = error_of(result);
  fd_errors_[fd] = error_of(result);
}

// The result in *r is set only when 0 is returned, so check the return value first. A negative *r
// still comes with a return of 0: the exchange worked and the agent refused.
int Vfs_interface::string_cycle(uint32_t command, const char *first, const char *second,
                                uint32_t arg0, uint32_t arg1, int32_t *r,
                                const std::function<void()> &answer) {
  kern::Cap_idx svc = ready_service();
  if (kern::cap_is_invalid(svc)) return -1;
  Held held(sem_);
  uint32_t n;
  if (!put_strings(first, second, &n)) return -1;
  put_header(command, Header + n, arg0, arg1, 0);
  if (trigger(svc) != 0) return -2;
  *r = result();
  // Runs before Held gives the semaphore back; once it is released, another request may overwrite
  // the data area.
  if (*r >= 0 && answer) answer();
  return 0;
}

// For commands whose operands fit in the three argument words: nothing is put in the data area, so
// the length is the bare header.
int Vfs_interface::word_cycle(uint32_t command, uint32_t a0, uint32_t a1, uint32_t a2,
                              int32_t *r) {
  kern::Cap_idx svc = ready_service();
  if (kern::cap_is_invalid(svc)) return -1;
  Held held(sem_);
  put_header(command, Header, a0, a1, a2);
  if (trigger(svc) != 0) return -2;
  *r = result();
  return 0;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

#define INVALID_PARAMETERS() WY_LOG_ERR("Failed! Invalid parameters\n")

// Flags travel in arg0 and the mode in arg1. Every kind of failure returns -1, but only a refusal
// by the agent changes what vfs_errno reports.
int Vfs_interface::vfs_open(const char *path, int flags, uint32_t mode) {
  if (!path) {
    INVALID_PARAMETERS();
    return -1;
  }
  int32_t r;
  if (string_cycle(VFS_CMD_OPEN, path, nullptr, uint32_t(flags), mode, &r) != 0) return -1;
  if (r < 0) {
    WY_LOG_ERR("Failed! Open '%s', return %d\n", path, r);
    set_error(r);
    return -1;
  }
  return r;
}

int Vfs_interface::vfs_close(int fd) {
  kern::Cap_idx svc = ready_service();
  if (kern::cap_is_invalid(svc)) return -1;
  Held held(sem_);
  put_header(VFS_CMD_CLOSE, Header, uint32_t(fd), 0, 0);
  if (trigger(svc) != 0) return -2;
  int32_t r = result();
  {
    std::lock_guard l(error_lock_);
    // Dropped whether or not the close succeeded, so a later file that gets the same number does
    // not inherit an old error. A failed close is therefore recorded with set_error, which adds no
    // new entry.
    fd_errors_.erase(fd);
  }
  if (r < 0) {
    WY_LOG_ERR("Failed! Close, return %d\n", r);
    set_error(r);
    return -1;
  }
  return r;
}

// Reads in chunks no larger than the data area, under one hold of the semaphore. With a capacity
// of 4096, a count of 10000 becomes 4096, 4096 and 1808. A count of 0 sends nothing and returns 0;
// a failure in a later chunk returns a negative value although buf already holds the earlier
// chunks.
long Vfs_interface::vfs_read(int fd, void *buf, uint64_t count) {
  if (!buf) {
    INVALID_PARAMETERS();
    return -1;
  }
  kern::Cap_idx svc = ready_service();
  if (kern::cap_is_invalid(svc)) return -1;
  Held held(sem_);
  auto *out = static_cast<uint8_t *>(buf);
  uint64_t total = 0;
  while (total < count) {
    uint32_t chunk = uint32_t(count - total < capacity_.load() ? count - total : capacity_.load());
    // The chunk size goes in arg1, and the length word stays at the header because the request
    // itself carries no data.
    put_header(VFS_CMD_READ, Header, uint32_t(fd), chunk, 0);
    if (trigger(svc) != 0) return -2;
    int32_t r = result();
    if (r < 0) {
      WY_LOG_ERR("Failed! Read %d file, return %d\n", fd, r);
      set_fd_error(fd, r);
      return -1;
    }
    // Never more than was asked: the chunk bounds the copy.
    uint32_t got = uint32_t(r) < chunk ? uint32_t(r) : chunk;
    memcpy(out + total, shm_.load() + Header, got);
    total += got;
    if (got != chunk) break;  // a short read
  }
  return long(total);
}

long Vfs_interface::vfs_write(int fd, const void *data, uint64_t count) {
  kern::Cap_idx svc = ready_service();
  if (kern::cap_is_invalid(svc)) return -1;
  // Null data is accepted with a count of 0, which skips the loop and returns 0.
  if (!data && count) {
    INVALID_PARAMETERS();
    return -1;
  }
  Held held(sem_);  // for every chunk
  const auto *in = static_cast<const uint8_t *>(data);
  uint64_t total = 0;
  while (total < count) {
    uint32_t chunk = uint32_t(count - total < capacity_.load() ? count - total : capacity_.load());
    memcpy(shm_.load() + Header, in + total, chunk);
    // Unlike a read, the length word counts the payload: a chunk of 100 gives Header + 100.
    put_header(VFS_CMD_WRITE, Header + chunk, uint32_t(fd), chunk, 0);
    if (trigger(svc) != 0) return -2;
    int32_t r = result();
    if (r < 0) {
      WY_LOG_ERR("Failed! Write %d file, return %d\n", fd, r);
      set_fd_error(fd, r);
      return -1;
    }
    // Bounding by the chunk keeps total from passing count, which would make the next in + total
    // point beyond the caller's data.
    uint32_t done = uint32_t(r) < chunk ? uint32_t(r) : chunk;
    total += done;
    if (done != chunk) break;  // a short write
  }
  return long(total);
}

int Vfs_interface::vfs_lseek(int fd, int offset, int whence) {
  int32_t r;
  // A negative offset survives the cast as its bit pattern: -1 is sent as 0xFFFFFFFF.
  int e = word_cycle(VFS_CMD_SEEK, uint32_t(fd), uint32_t(offset), uint32_t(whence), &r);
  if (e != 0) return e;
  if (r < 0) {
    WY_LOG_ERR("Failed! Seek %d file, return %d\n", fd, r);
    set_fd_error(fd, r);
    return -1;
  }
  return r;
}

long Vfs_interface::vfs_tell(int fd) {
  int32_t r;
  // A seek by 0 with whence 1 leaves the position where it is and returns it.
  int e = word_cycle(VFS_CMD_SEEK, uint32_t(fd), 0, 1, &r);
  if (e != 0) return e;
  if (r < 0) {
    WY_LOG_ERR("Failed! Tell %d file, return %d\n", fd, r);
    set_fd_error(fd, r);
    return -1;
  }
  return r;
}

// Built from three seeks, each a request of its own: note the position, take the result of the
// whence 2 seek as the size, then go back to the noted position. The way back is also taken when
// the second seek failed, and its own result is ignored.
int Vfs_interface::vfs_size(int fd) {
  if (initialize(1) < 0) return -1;
  int pos = vfs_lseek(fd, 0, 1);
  if (pos < 0) return -1;
  int size = vfs_lseek(fd, 0, 2);
  (void)vfs_lseek(fd, pos, 0);
  return size < 0 ? -1 : size;
}

long Vfs_interface::vfs_ftruncate(int fd, uint32_t length) {
  int32_t r;
  int e = word_cycle(VFS_CMD_TRUNCATE, uint32_t(fd), length, 0, &r);
  if (e != 0) return e;
  if (r < 0) {
    WY_LOG_ERR("Failed! Ftruncate %d file, return %d\n", fd, r);
    set_fd_error(fd, r);
    return -1;
  }
  return r;
}

// Gives 0 for a descriptor without a recorded failure. A later success does not clear the number;
// vfs_close does. Looking up with find avoids creating an entry.
int Vfs_interface::vfs_ferror(int fd) {
  std::lock_guard l(error_lock_);
  auto it = fd_errors_.find(fd);
  return it == fd_errors_.end() ? 0 : it->second;
}

// One number for the whole process, not one per thread. Successful calls do not reset it, and IPC
// failures do not set it.
int Vfs_interface::vfs_errno() {
  std::lock_guard l(error_lock_);
  return last_error_;
}

int Vfs_interface::vfs_ioctl(int fd, int request, void *arg) {
  if (!arg) {
    INVALID_PARAMETERS();
    return -1;
  }
  kern::Cap_idx svc = ready_service();
  if (kern::cap_is_invalid(svc)) return -1;
  // What goes out and what comes back, by request; the caller's record is
  // read once.
  const uint8_t *out_bytes = nullptr;  // request data after the u32 at data
  uint8_t *back = nullptr;             // where the answer goes
  uint32_t in_len = 0, back_len = 0, back_from = 0;
  // With the length word the payload starts 4 bytes into the data area, without it at the start.
  bool length_word = true;  // the request data opens with a u32 length
  switch (uint32_t(request)) {
    case VFS_IOCTL_GET_U32_A:
    case VFS_IOCTL_GET_U32_B:
      length_word = false;
      back = static_cast<uint8_t *>(arg);
      back_len = 4;
      break;
    case VFS_IOCTL_U32_INOUT:
      length_word = false;
      // The same 4 bytes of the caller serve as input and are overwritten by the answer.
      out_bytes = static_cast<const uint8_t *>(arg);
      in_len = 4;
      back = static_cast<uint8_t *>(arg);
      back_len = 4;
      break;
    case TZ_VFS_IOCTL_FP_UUID:
      // The argument is the 16-byte output alone: nothing of it goes out.
      back = static_cast<uint8_t *>(arg);
      back_len = 16;
      break;
    default: {
      wolk_vfs_ioctl_buf rec;
      // Works on a local copy, so the pointer and length that are checked below are the ones used
      // later.
      memcpy(&rec, arg, sizeof(rec));
      if (!rec.buf && rec.len) {
        INVALID_PARAMETERS();
        return -1;
      }
      out_bytes = static_cast<const uint8_t *>(rec.buf);
      in_len = rec.len;
      back = static_cast<uint8_t *>(rec.buf);
      back_len = rec.len;
      // The answer lies behind the length word, just as the request did. For a len of 8, 12 bytes
      // go out and bytes 4 to 11 of the data area come back into the same buffer.
      back_from = 4;
      break;
    }
  }
  uint64_t need_in = (length_word ? 4 : 0) + uint64_t(in_len);
  // Request and answer use the same area one after the other, so each is checked alone and not
  // their sum. Checking before the semaphore is taken means a refused call never waits for it.
  if (!fits(need_in) || !fits(uint64_t(back_from) + back_len)) return -1;

  Held held(sem_);
  uint8_t *data = shm_.load() + Header;
  if (length_word) put32(data, in_len);
  if (in_len) memcpy(data + (length_word ? 4 : 0), out_bytes, in_len);
  // The length word here is a fixed constant; the real payload size is told by the u32 in front of
  // the data, where there is one.
  put_header(VFS_CMD_IOCTL, VFS_IOCTL_LENGTH, uint32_t(fd), uint32_t(request), 0);
  if (trigger(svc) != 0) return -2;
  int32_t r = result();
  if (r < 0) {
    WY_LOG_ERR("Failed! Ioctl %d file, return %d\n", fd, r);
    set_fd_error(fd, r);
    return -1;
  }
  // Copies the full back_len whatever non-negative value r has; on failure the caller's memory
  // stays untouched.
  if (back_len) memcpy(back, data + back_from, back_len);
  return r;
}

// ---------------------------------------------------------------------------
// Names, properties, directories
// ---------------------------------------------------------------------------

int Vfs_interface::vfs_getprop(const char *name, char *value) {
  // The caller's buffer must have room for WOLK_VFS_PROP_VALUE_MAX bytes, since up to that many,
  // terminator included, may be copied into it.
  if (!name || !value) {
    INVALID_PARAMETERS();
    return -1;
  }
  // The value, copied once and cut at the caller's buffer and the data.
  char local[WOLK_VFS_PROP_VALUE_MAX];
  int32_t r;
  int e = string_cycle(VFS_CMD_GETPROP, name, nullptr, 0, 0, &r, [&] {
    uint32_t limit = WOLK_VFS_PROP_VALUE_MAX - 1;
    if (limit > capacity_.load()) limit = capacity_.load();
    memcpy(local, shm_.load() + Header, limit);
    // The agent's data need not hold a terminator, so one is set here; it bounds the strlen below.
    local[limit] = '\0';
  });
  if (e != 0) return e;
  if (r < 0) {
    WY_LOG_ERR("Failed! Getprop %s, return %d\n", name, r);
    set_error(r);
    return -1;
  }
  memcpy(value, local, strlen(local) + 1);
  return r;
}

// Returns on every path, so it has to be the last statement of a method. The result is appended as
// the last log argument, hence each format must end with a %d for it.
#define STRING_REQUEST(command, first, second, arg0, ...)                  \
  do {                                                                    \
    int32_t r;                                                            \
    int e = string_cycle(command, first, second, arg0, 0, &r);               \
    if (e != 0) return e;                                                 \
    if (r < 0) {                                                          \
      WY_LOG_ERR(__VA_ARGS__, r);                                         \
      set_error(r);                                                       \
      return -1;                                                          \
    }                                                                     \
    return r;                                                             \
  } while (0)

int Vfs_interface::vfs_setprop(const char *name, const char *value) {
  if (!name || !value) {
    INVALID_PARAMETERS();
    return -1;
  }
  STRING_REQUEST(VFS_CMD_SETPROP, name, value, 0, "Failed! Setprop %s-%s, return %d\n", name, value);
}

int Vfs_interface::vfs_rename(const char *old_path, const char *new_path) {
  if (!old_path || !new_path) {
    INVALID_PARAMETERS();
    return -1;
  }
  STRING_REQUEST(VFS_CMD_RENAME, old_path, new_path, 0, "Failed! Rename %s-%s, return %d\n",
                 old_path, new_path);
}

int Vfs_interface::vfs_copy(const char *src_path, const char *dst_path) {
  if (!src_path || !dst_path) {
    INVALID_PARAMETERS();
    return -1;
  }
  STRING_REQUEST(VFS_CMD_COPY, src_path, dst_path, 0, "Failed! Copy %s-%s, return %d\n", src_path,
                 dst_path);
}

int Vfs_interface::vfs_unlink(const char *path) {
  if (!path) {
    INVALID_PARAMETERS();
    return -1;
  }
  STRING_REQUEST(VFS_CMD_UNLINK, path, nullptr, 0, "Failed! Unlink %s, return %d\n", path);
}

int Vfs_interface::vfs_mkdir(const char *path, int mode) {
  if (!path) {
    INVALID_PARAMETERS();
    return -1;
  }
  // The mode travels in arg0, unlike vfs_open, where it is arg1.
  STRING_REQUEST(VFS_CMD_MKDIR, path, nullptr, uint32_t(mode), "Failed! Mkdir %s, return %d\n",
                 path);
}

int Vfs_interface::vfs_rmdir(const char *path) {
  if (!path) {
    INVALID_PARAMETERS();
    return -1;
  }
  STRING_REQUEST(VFS_CMD_RMDIR, path, nullptr, 0, "Failed! Rmdir %s, return %d\n", path);
}

int64_t Vfs_interface::vfs_opendir(const char *path) {
  if (!path) {
    INVALID_PARAMETERS();
    return -1;
  }
  // The agent writes the result for every command: a failed open is no
  // handle, whatever the handle words hold.
  uint64_t handle = 0;
  int32_t r;
  int e = string_cycle(VFS_CMD_OPENDIR, path, nullptr, 0, 0, &r, [&] {
    // Reads the 64-bit handle while the buffer is still held; the lambda does not run for a
    // negative result, and the handle then stays 0.
    memcpy(&handle, shm_.load() + VFS_SHM_OPENDIR_HANDLE_OFFSET, sizeof(handle));
  });
  if (e != 0) return e;
  if (r < 0) {
    WY_LOG_ERR("Failed! Opendir %s, return %d\n", path, r);
    set_error(r);
    return -1;
  }
  return int64_t(handle);
}

int Vfs_interface::vfs_readdir(uint64_t handle, int max, void *entries) {
  if (!entries) {
    INVALID_PARAMETERS();
    return -1;
  }
  kern::Cap_idx svc = ready_service();
  if (kern::cap_is_invalid(svc)) return -1;
  Held held(sem_);
  // The handle is split over two words: 0x1122334455667788 goes out as 0x55667788 in arg0 and
  // 0x11223344 in arg1.
  put_header(VFS_CMD_READDIR, Header, uint32_t(handle), uint32_t(handle >> 32), uint32_t(max));
  if (trigger(svc) != 0) return -2;
  int32_t r = result();
  if (r < 0) {
    WY_LOG_ERR("Failed! Readdir %lld, return %d\n", (long long)handle, r);
    set_error(r);
    // Hands on the agent's own negative number, where the other directory calls return -1.
    return r;
  }
  // No more entries than asked for, nor than the data area holds.
  uint32_t n = uint32_t(r);
  // A zero or negative max allows no entries, so nothing is copied. If the agent reports 10
  // entries and max is 4, 4 are copied and returned.
  uint32_t asked = max > 0 ? uint32_t(max) : 0;
  if (n > asked) n = asked;
  if (n > capacity_.load() / VFS_DIRENT_SIZE) n = capacity_.load() / VFS_DIRENT_SIZE;
  memcpy(entries, shm_.load() + Header, size_t(n) * VFS_DIRENT_SIZE);
  return int(n);
}

int Vfs_interface::vfs_closedir(uint64_t handle) {
  int32_t r;
  int e = word_cycle(VFS_CMD_CLOSEDIR, uint32_t(handle), uint32_t(handle >> 32), 0, &r);
  if (e != 0) return e;
  if (r < 0) {
    WY_LOG_ERR("Failed! Closedir %lld, return %d\n", (long long)handle, r);
    set_error(r);
    return -1;
  }
  return r;
}

// ---------------------------------------------------------------------------
// RPMB
// ---------------------------------------------------------------------------

int Vfs_interface::rpmb_open() {
  int32_t r;
  // An IPC failure becomes -1, while a refusal by the agent is returned as the agent gave it.
  if (word_cycle(VFS_CMD_RPMB_OPEN, 0, 0, 0, &r) != 0) return -1;
  if (r < 0) {
    WY_LOG_ERR("Failed! Open rpmb, return %d\n", r);
    set_error(r);
  }
  return r;
}

int Vfs_interface::rpmb_close(int handle) {
  int32_t r;
  if (word_cycle(VFS_CMD_RPMB_CLOSE, uint32_t(handle), 0, 0, &r) != 0) return -1;
  if (r < 0) set_error(r);
  return r;
}

int Vfs_interface::rpmb_command(int handle, const void *req, uint32_t req_len, void *resp,
                                uint32_t resp_len) {
  kern::Cap_idx svc = ready_service();
  if (kern::cap_is_invalid(svc)) return -1;
  if ((!req && req_len) || (!resp && resp_len)) {
    INVALID_PARAMETERS();
    return -1;
  }
  // The response overwrites the request in the same data area, so each length has to fit alone.
  if (!fits(req_len) || !fits(resp_len)) return -1;
  Held held(sem_);
  if (req_len) memcpy(shm_.load() + Header, req, req_len);  // req may be null for 0 bytes
  put_header(VFS_CMD_RPMB_COMMAND, Header + req_len, uint32_t(handle), req_len, resp_len);
  if (trigger(svc) != 0) return -1;
  int32_t r = result();
  if (r < 0) {
    WY_LOG_ERR("Failed! do rpmb command, return %d\n", r);
    set_error(r);
    return r;
  }
  // The length the caller asked for is copied, not one derived from r.
  if (resp_len) memcpy(resp, shm_.load() + Header, resp_len);
  return r;
}
