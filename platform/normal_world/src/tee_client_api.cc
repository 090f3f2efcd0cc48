// The TEE client library: the standard client calls over the driver's TEE
// client device. The calls of one context may come from several threads;
// each waits for the reply that carries its own id.
#include "tee_client_api.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "nw/tee_request.h"
#include "pool.h"
#include "tee_dev_path.h"
#include "tee_dev_wire.h"

namespace {

using nw::Tee_cmd;
using nw::Tee_param;
using nw::Tee_request;
namespace T = nw::Tee_param_type;

// ---------------------------------------------------------------------------
// The connection of one context
// ---------------------------------------------------------------------------

struct Connection {
  explicit Connection(int f) : fd(f), in(f, true) {}
  int fd;
  nw::dev::Frame_reader in;  // read by the caller that reads for everyone
  std::mutex write_lock;  // one frame at a time
  std::mutex lock;        // guards everything below up to `spare`
  std::condition_variable cv;
  uint64_t next_id = 1;
  bool reading = false;  // a caller is reading replies for everyone
  bool broken = false;
  uint32_t refused = 0;  // the device refused the connection with this result
  std::map<uint64_t, nw::dev::Body> replies;
  std::map<uint64_t, int> slice_fds;  // the memory that came with an Op_slice answer
  nw::dev::Body spare;  // a body's buffer kept for the next reply: no fresh pages per call

  // The context's slice of the pool, asked for at its first use: shared
  // memory is allocated in it, and temporary and registered references are
  // copied into a block of it for the time of their call. The TEE reads the
  // bytes in place.
  std::mutex slice_lock;  // guards slice_asked while the slice is asked for
  bool slice_asked = false;
  uint8_t *slice = nullptr;
  uint64_t slice_size = 0;
  std::unique_ptr<nw::Pool> slice_blocks;  // offsets in the slice
  std::mutex blocks_lock;                   // guards block_len
  std::map<uint64_t, uint64_t> block_len;   // allocated shared memory: offset -> size

  ~Connection() {
    if (fd >= 0) ::close(fd);
    for (auto &[id, f] : slice_fds) ::close(f);
    if (slice) ::munmap(slice, slice_size);
  }

  uint64_t new_id() {
    std::lock_guard l(lock);
    return next_id++;
  }

  void send(const nw::dev::Frame_out &f) {
    std::lock_guard w(write_lock);
    // A failed send goes on to read: the device may have refused the
    // connection, and its reason waits in the socket before the end.
    f.send_all(fd);
  }

  enum class Got { Frame, Refused, Broken };
  // Waits for the frame with our id: one waiter at a time reads from the
  // socket and hands other callers their frames.
  Got wait_for(uint64_t id, nw::dev::Body &body) {
    std::unique_lock l(lock);
    for (;;) {
      auto it = replies.find(id);
      if (it != replies.end()) {
        body = std::move(it->second);
        replies.erase(it);
        return Got::Frame;
      }
      if (broken) return refused ? Got::Refused : Got::Broken;
      if (reading) {
        cv.wait(l);
        continue;
      }
      reading = true;
      nw::dev::Body got_body = std::move(spare);
      l.unlock();
      nw::dev::Frame_hdr h{};
      bool got = this->in.frame(h, got_body) == nw::dev::Recv::Frame;
      int passed = this->in.take_fd();
      l.lock();
      reading = false;
      if (got && h.op == nw::dev::Op_slice && !replies.count(h.id) && !slice_fds.count(h.id)) {
        if (passed >= 0) slice_fds[h.id] = std::exchange(passed, -1);
        replies[h.id] = std::move(got_body);
      } else if (got && h.op == nw::dev::Op_reply) {
        replies[h.id] = std::move(got_body);
      } else if (!got || h.op != nw::dev::Op_slice) {
        broken = true;
        if (got && h.op == nw::dev::Op_refused && got_body.size() == sizeof(refused))
          memcpy(&refused, got_body.data(), sizeof(refused));
      }
      if (passed >= 0) ::close(passed);  // none was asked for
      cv.notify_all();
    }
  }

  // (1) send the request, its parameters' bytes straight from the caller's
  // buffers (`in`), (2) wait for the reply with our id. The reply is
  // decoded with its bytes left in `body` (`out` says where), which goes
  // back to the connection with done_with().
  bool call(const Tee_request &req, const nw::dev::Bytes in[4], Tee_request &rep,
            nw::dev::Bytes out[4], nw::dev::Body &body) {
    uint64_t id = new_id();
    send(nw::dev::Frame_out(nw::dev::Op_request, id, req, in));
    switch (wait_for(id, body)) {
      case Got::Frame: return nw::dev::decode(body.data(), body.size(), rep, out);
      case Got::Refused:
        rep = Tee_request{};
        rep.ret = refused;
        rep.origin = TEEC_ORIGIN_COMMS;
        return true;
      case Got::Broken: break;
    }
    return false;
  }

  void done_with(nw::dev::Body &&body) {
    std::lock_guard l(lock);
    if (spare.capacity() < body.capacity()) spare = std::move(body);
  }

  // The slice, asked for once; false when the device has none for us (the
  // bytes then travel in the frames).
  bool has_slice() {
    std::lock_guard g(slice_lock);
    if (slice_asked) return slice != nullptr;
    slice_asked = true;
    uint64_t id = new_id();
    send(nw::dev::Frame_out(nw::dev::Op_slice, id, nullptr, 0));
    nw::dev::Body body;
    if (wait_for(id, body) != Got::Frame) return false;
    int f = -1;
    {
      std::lock_guard l(lock);
      auto it = slice_fds.find(id);
      if (it != slice_fds.end()) {
        f = it->second;
        slice_fds.erase(it);
      }
    }
    uint64_t size = 0;
    if (body.size() == sizeof(size)) memcpy(&size, body.data(), sizeof(size));
    struct stat st{};
    bool fits = f >= 0 && size && ::fstat(f, &st) == 0 && uint64_t(st.st_size) >= size &&
                size <= TEEC_CONFIG_SHAREDMEM_MAX_SIZE;
    void *p = fits ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0) : MAP_FAILED;
    if (f >= 0) ::close(f);
    if (p == MAP_FAILED) return false;
    slice_blocks = std::make_unique<nw::Pool>(0, size);
    slice_size = size;
    slice = static_cast<uint8_t *>(p);
    return true;
  }

  // A block of the slice, its offset; nothing when the slice is full.
  std::optional<uint64_t> block(uint64_t len) {
    if (!len || !has_slice()) return std::nullopt;
    return slice_blocks->alloc(len);
  }
};

Connection *conn_of(TEEC_Context *ctx) { return ctx ? static_cast<Connection *>(ctx->imp) : nullptr; }

void set_origin(uint32_t *origin, uint32_t v) {
  if (origin) *origin = v;
}

void uuid_octets(const TEEC_UUID *u, uint8_t out[16]) {
  out[0] = uint8_t(u->timeLow >> 24);
  out[1] = uint8_t(u->timeLow >> 16);
  out[2] = uint8_t(u->timeLow >> 8);
  out[3] = uint8_t(u->timeLow);
  out[4] = uint8_t(u->timeMid >> 8);
  out[5] = uint8_t(u->timeMid);
  out[6] = uint8_t(u->timeHiAndVersion >> 8);
  out[7] = uint8_t(u->timeHiAndVersion);
  memcpy(out + 8, u->clockSeqAndNode, 8);
}

// ---------------------------------------------------------------------------
// Parameters: the operation's four into the request, and back
// ---------------------------------------------------------------------------

// Where a memory reference's bytes live in the client, and the block of
// the slice they are copied through for the call, if any.
struct Memref_view {
  uint8_t *buf = nullptr;
  size_t size = 0;
  bool scratch = false;
  uint64_t off = 0;
};

// TEEC_SharedMemory::allocated: memory of the library's heap, or a block of
// the context's slice of the pool.
constexpr int Alloc_heap = 1, Alloc_slice = 2;

// Scratch blocks of a call go back to the slice.
struct Scratch {
  Connection &c;
  Memref_view *views;
  ~Scratch() {
    for (unsigned i = 0; i < 4; ++i)
      if (views[i].scratch) c.slice_blocks->free(views[i].off, views[i].size);
  }
};

uint32_t memref_kind(bool in, bool out) {
  return in && out ? T::Memref_inout : (out ? T::Memref_output : T::Memref_input);
}

// Shared memory allocated in a slice goes as a reference to it: its offset
// in this context's slice. A block of another context's slice lies outside
// ours, and the device refuses it.
void in_place(Connection &c, const TEEC_SharedMemory *shm, size_t offset, Tee_param &q) {
  if (shm->allocated != Alloc_slice) return;
  q.in_slice = true;
  q.offset = uint64_t(reinterpret_cast<uintptr_t>(shm->buffer) + offset) -
             uint64_t(reinterpret_cast<uintptr_t>(c.slice));
}

// Fills req.params from op, and `in` with the bytes that go to the TEE
// (they stay in the caller's buffers); false for parameters the API does
// not allow.
bool marshal(Connection &c, TEEC_Operation *op, Tee_request &req, Memref_view views[4],
             nw::dev::Bytes in[4]) {
  req.nparams = 4;
  if (!op) {
    req.nparams = 0;
    return true;
  }
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t t = TEEC_PARAM_TYPE_GET(op->paramTypes, i);
    TEEC_Parameter &p = op->params[i];
    Tee_param &q = req.params[i];
    switch (t) {
      case TEEC_NONE: q.type = T::None; break;
      case TEEC_VALUE_INPUT:
      case TEEC_VALUE_OUTPUT:
      case TEEC_VALUE_INOUT:
        q.type = t;  // 1 to 3 on both sides
        q.a = p.value.a;
        q.b = p.value.b;
        break;
      case TEEC_MEMREF_TEMP_INPUT:
      case TEEC_MEMREF_TEMP_OUTPUT:
      case TEEC_MEMREF_TEMP_INOUT:
        if (!p.tmpref.buffer && p.tmpref.size && t != TEEC_MEMREF_TEMP_OUTPUT) return false;
        q.type = memref_kind(t != TEEC_MEMREF_TEMP_OUTPUT, t != TEEC_MEMREF_TEMP_INPUT);
        views[i] = {static_cast<uint8_t *>(p.tmpref.buffer), p.tmpref.buffer ? p.tmpref.size : 0};
        q.size = p.tmpref.size;
        break;
      case TEEC_MEMREF_WHOLE: {
        TEEC_SharedMemory *shm = p.memref.parent;
        if (!shm || !(shm->flags & (TEEC_MEM_INPUT | TEEC_MEM_OUTPUT))) return false;
        q.type = memref_kind(shm->flags & TEEC_MEM_INPUT, shm->flags & TEEC_MEM_OUTPUT);
        views[i] = {static_cast<uint8_t *>(shm->buffer), shm->size};
        q.size = shm->size;
        in_place(c, shm, 0, q);
        break;
      }
      case TEEC_MEMREF_PARTIAL_INPUT:
      case TEEC_MEMREF_PARTIAL_OUTPUT:
      case TEEC_MEMREF_PARTIAL_INOUT: {
        TEEC_SharedMemory *shm = p.memref.parent;
        bool in = t != TEEC_MEMREF_PARTIAL_OUTPUT, out = t != TEEC_MEMREF_PARTIAL_INPUT;
        if (!shm || (in && !(shm->flags & TEEC_MEM_INPUT)) ||
            (out && !(shm->flags & TEEC_MEM_OUTPUT)))
          return false;
        if (p.memref.offset > shm->size || p.memref.size > shm->size - p.memref.offset)
          return false;
        q.type = memref_kind(in, out);
        views[i] = {static_cast<uint8_t *>(shm->buffer) + p.memref.offset, p.memref.size};
        q.size = p.memref.size;
        in_place(c, shm, p.memref.offset, q);
        break;
      }
      default: return false;
    }
    if (!T::is_memref(q.type)) continue;
    if (q.size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE) return false;
    if (q.in_slice) {
      views[i] = {};  // the TEE works on the bytes where they are
    } else if (views[i].buf && q.size) {
      // Copied once, into a block of the slice; else the frame carries them.
      if (std::optional<uint64_t> off = c.block(q.size)) {
        views[i].scratch = true;
        views[i].off = *off;
        q.in_slice = true;
        q.offset = *off;
        if (T::carries_in(q.type)) memcpy(c.slice + *off, views[i].buf, q.size);
        continue;
      }
    }
    if (T::carries_in(q.type) && views[i].buf && !q.in_slice) in[i] = {views[i].buf, q.size};
  }
  return true;
}

// Copies the reply's values, bytes (`out`) and sizes back into op.
void unmarshal(Connection &c, TEEC_Operation *op, const Tee_request &rep,
               const Memref_view views[4], const nw::dev::Bytes out[4]) {
  if (!op) return;
  for (unsigned i = 0; i < 4 && i < rep.nparams; ++i) {
    uint32_t t = TEEC_PARAM_TYPE_GET(op->paramTypes, i);
    TEEC_Parameter &p = op->params[i];
    const Tee_param &q = rep.params[i];
    if (t == TEEC_VALUE_OUTPUT || t == TEEC_VALUE_INOUT) {
      p.value.a = q.a;
      p.value.b = q.b;
    }
    if (!T::is_memref(q.type)) continue;
    if (T::carries_out(q.type) && views[i].buf && views[i].scratch) {
      // The TA's size may exceed the buffer (a short buffer).
      size_t n = q.size < views[i].size ? size_t(q.size) : views[i].size;
      if (n) memcpy(views[i].buf, c.slice + views[i].off, n);
    } else if (T::carries_out(q.type) && views[i].buf) {
      size_t n = out[i].n < views[i].size ? size_t(out[i].n) : views[i].size;
      if (n) memcpy(views[i].buf, out[i].p, n);  // an empty reply may hold no buffer
    }
    if (T::carries_out(q.type)) {
      if (t >= TEEC_MEMREF_TEMP_INPUT && t <= TEEC_MEMREF_TEMP_INOUT)
        p.tmpref.size = size_t(q.size);
      else
        p.memref.size = size_t(q.size);
    }
  }
}

TEEC_Result run(TEEC_Context *ctx, Tee_request &req, TEEC_Operation *op, uint32_t *origin) {
  Connection *c = conn_of(ctx);
  if (!c) {
    set_origin(origin, TEEC_ORIGIN_API);
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  Memref_view views[4];
  Scratch scratch{*c, views};
  nw::dev::Bytes in[4], out[4];
  if (!marshal(*c, op, req, views, in)) {
    set_origin(origin, TEEC_ORIGIN_API);
    return TEEC_ERROR_BAD_PARAMETERS;
  }
  if (op) op->started = 1;
  Tee_request rep;
  nw::dev::Body body;
  if (!c->call(req, in, rep, out, body)) {
    set_origin(origin, TEEC_ORIGIN_COMMS);
    return TEEC_ERROR_COMMUNICATION;
  }
  unmarshal(*c, op, rep, views, out);
  c->done_with(std::move(body));
  req.session = rep.session;
  set_origin(origin, rep.origin);
  return rep.ret;
}

}  // namespace

// ---------------------------------------------------------------------------
// The API: the library's only exported symbols (libteec.map)
// ---------------------------------------------------------------------------

#define TEEC_API extern "C" __attribute__((visibility("default")))

TEEC_API TEEC_Result TEEC_InitializeContext(const char *name, TEEC_Context *context) {
  if (!context) return TEEC_ERROR_BAD_PARAMETERS;
  context->imp = nullptr;
  // (1) The device: the one named, else the default (tee_dev_path.h),
  // whose runtime directory must be this user's own.
  std::string path = name ? name : "";
  if (!name) {
    nw::dev::Default_device d = nw::dev::default_device();
    std::string why;
    if (!d.dir.empty() && !nw::dev::private_dir(d.dir, &why)) return TEEC_ERROR_ACCESS_DENIED;
    path = d.path;
  }
  // (2) A connection to it is the context.
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) return TEEC_ERROR_BAD_PARAMETERS;
  memcpy(a.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return TEEC_ERROR_OUT_OF_MEMORY;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return TEEC_ERROR_ITEM_NOT_FOUND;
  }
  auto *c = new (std::nothrow) Connection(fd);
  if (!c) {
    ::close(fd);
    return TEEC_ERROR_OUT_OF_MEMORY;
  }
  context->imp = c;
  return TEEC_SUCCESS;
}

TEEC_API void TEEC_FinalizeContext(TEEC_Context *context) {
  if (!context) return;
  delete conn_of(context);
  context->imp = nullptr;
}

TEEC_API TEEC_Result TEEC_RegisterSharedMemory(TEEC_Context *context,
                                                 TEEC_SharedMemory *sharedMem) {
  if (!conn_of(context) || !sharedMem) return TEEC_ERROR_BAD_PARAMETERS;
  if ((!sharedMem->buffer && sharedMem->size) ||
      (sharedMem->flags & ~(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) ||
      sharedMem->size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE)
    return TEEC_ERROR_BAD_PARAMETERS;
  sharedMem->ctx = context;
  sharedMem->allocated = 0;
  return TEEC_SUCCESS;
}

TEEC_API TEEC_Result TEEC_AllocateSharedMemory(TEEC_Context *context,
                                                 TEEC_SharedMemory *sharedMem) {
  if (!conn_of(context) || !sharedMem) return TEEC_ERROR_BAD_PARAMETERS;
  if ((sharedMem->flags & ~(TEEC_MEM_INPUT | TEEC_MEM_OUTPUT)) ||
      sharedMem->size > TEEC_CONFIG_SHAREDMEM_MAX_SIZE)
    return TEEC_ERROR_BAD_PARAMETERS;
  // In the context's slice, which the TEE reads in place; else (no slice,
  // or no room left in it) in the heap, copied through the pool per call.
  Connection *c = conn_of(context);
  uint64_t len = sharedMem->size ? sharedMem->size : 1;
  if (std::optional<uint64_t> off = c->block(len)) {
    {
      std::lock_guard l(c->blocks_lock);
      c->block_len[*off] = len;
    }
    sharedMem->buffer = c->slice + *off;
    memset(sharedMem->buffer, 0, len);
    sharedMem->allocated = Alloc_slice;
  } else {
    sharedMem->buffer = calloc(1, len);
    if (!sharedMem->buffer) return TEEC_ERROR_OUT_OF_MEMORY;
    sharedMem->allocated = Alloc_heap;
  }
  sharedMem->ctx = context;
  return TEEC_SUCCESS;
}

TEEC_API void TEEC_ReleaseSharedMemory(TEEC_SharedMemory *sharedMem) {
  if (!sharedMem) return;
  if (sharedMem->allocated == Alloc_slice) {
    // Back to the slice, by the length it was allocated with; nothing when
    // its context is gone (the slice went with it).
    if (Connection *c = conn_of(sharedMem->ctx)) {
      uint64_t off = uint64_t(static_cast<uint8_t *>(sharedMem->buffer) - c->slice);
      std::lock_guard l(c->blocks_lock);
      auto it = c->block_len.find(off);
      if (it != c->block_len.end()) {
        c->slice_blocks->free(off, it->second);
        c->block_len.erase(it);
      }
    }
  } else if (sharedMem->allocated) {
    free(sharedMem->buffer);
  }
  if (sharedMem->allocated) {
    sharedMem->buffer = nullptr;
    sharedMem->size = 0;
  }
  sharedMem->allocated = 0;
  sharedMem->ctx = nullptr;
}

TEEC_API TEEC_Result TEEC_OpenSession(TEEC_Context *context, TEEC_Session *session,
                                        const TEEC_UUID *destination, uint32_t connectionMethod,
                                        const void *connectionData, TEEC_Operation *operation,
                                        uint32_t *returnOrigin) {
  set_origin(returnOrigin, TEEC_ORIGIN_API);
  if (!context || !session || !destination) return TEEC_ERROR_BAD_PARAMETERS;
  bool group = connectionMethod == TEEC_LOGIN_GROUP ||
               connectionMethod == TEEC_LOGIN_GROUP_APPLICATION;
  switch (connectionMethod) {
    case TEEC_LOGIN_PUBLIC:
    case TEEC_LOGIN_USER:
    case TEEC_LOGIN_APPLICATION:
    case TEEC_LOGIN_USER_APPLICATION:
      if (connectionData) return TEEC_ERROR_BAD_PARAMETERS;
      break;
    case TEEC_LOGIN_GROUP:
    case TEEC_LOGIN_GROUP_APPLICATION:
      if (!connectionData) return TEEC_ERROR_BAD_PARAMETERS;
      break;
    default: return TEEC_ERROR_BAD_PARAMETERS;
  }
  Tee_request req;
  req.cmd = Tee_cmd::Open;
  uuid_octets(destination, req.uuid);
  req.login = connectionMethod;
  if (group) memcpy(&req.gid, connectionData, sizeof(req.gid));
  if (operation) operation->session = session;
  TEEC_Result r = run(context, req, operation, returnOrigin);
  session->ctx = r == TEEC_SUCCESS ? context : nullptr;
  session->session_id = r == TEEC_SUCCESS ? req.session : 0;
  return r;
}

TEEC_API void TEEC_CloseSession(TEEC_Session *session) {
  if (!session || !session->ctx) return;
  Tee_request req;
  req.cmd = Tee_cmd::Close;
  req.session = session->session_id;
  run(session->ctx, req, nullptr, nullptr);
  session->ctx = nullptr;
}

TEEC_API TEEC_Result TEEC_InvokeCommand(TEEC_Session *session, uint32_t commandID,
                                          TEEC_Operation *operation, uint32_t *returnOrigin) {
  set_origin(returnOrigin, TEEC_ORIGIN_API);
  if (!session || !session->ctx) return TEEC_ERROR_BAD_PARAMETERS;
  Tee_request req;
  req.cmd = Tee_cmd::Invoke;
  req.func = commandID;
  req.session = session->session_id;
  if (operation) operation->session = session;
  return run(session->ctx, req, operation, returnOrigin);
}

TEEC_API void TEEC_RequestCancellation(TEEC_Operation *operation) { (void)operation; }
