// The storage client: each call one or more requests on the session's
// channel, through the internal IPC client's exchange.
#include <cstring>

#include "fw_storage.h"
#include "htee_log.h"
#include "int_ipc.h"

namespace {

// Turns each client call into request messages of at most four parameters and reads the service's
// status back from those same parameters. A session has to be opened first, since its channel
// carries every later request, and the handle an open returns names the file in reads, writes and
// the close. Transfers larger than one message are cut into pieces and sent one after another, and
// the first failure ends the call.
constexpr const char *Tag = "storage-client";

// Folds every transport failure into one status. The service's own status travels in an output
// parameter, so callers check both.
int exchange(storage_session_t s, uint32_t command, uint32_t types, vq_param p[4]) {
  return send_internal_msg(s, 0, command, types, p) == TZ_RESULT_SUCCESS ? 0 : STORAGE_ERR_COMM;
}

}  // namespace

// Sets *session only on success; otherwise the channel is closed here and the caller owns nothing.
int storage_open_session(storage_session_t *session, const char *port) {
  int ch = fwk::connect(port, fwk::Conn::Async | fwk::Conn::Wait_for_port);
  if (ch < 0) return ch;
  fwk::uevent ev{};
  int rc = fwk::wait(ch, &ev, INT_IPC_CONNECT_WAIT);
  // Ready alone is not enough: a peer that accepted and already hung up reports both events, and
  // that channel is of no use.
  if (rc == 0 && (ev.event & fwk::Ev::Ready) && !(ev.event & fwk::Ev::Hup)) {
    *session = ch;
    return 0;
  }
  fwk::close(ch);
  HERR(Tag, "no session on %s (%d, event 0x%x)", port, rc, ev.event);
  return rc < 0 ? rc : STORAGE_ERR_COMM;
}

void storage_close_session(storage_session_t session) { fwk::close(session); }

int storage_open_file(storage_session_t s, file_handle_t *handle, const char *name, uint32_t flags,
                      uint32_t opflags) {
  // A null name gets the length limit itself, so the check below refuses it together with names
  // that are too long. 63 characters pass, 64 do not.
  const size_t n = name ? strnlen(name, STORAGE_NAME_MAX) : STORAGE_NAME_MAX;
  if (!handle || n == 0 || n >= STORAGE_NAME_MAX) return STORAGE_ERR_ARGS;
  char text[STORAGE_NAME_MAX] = {};
  memcpy(text, name, n);
  vq_param p[4] = {};
  p[0].mem.buffer = text;
  // The NUL is sent too; the service refuses a name without one inside the given size.
  p[0].mem.size = uint32_t(n + 1);
  p[1].value = {flags, opflags};
  // Preset to a failure, so an output that is never filled in cannot read as success.
  p[2].value.b = uint32_t(STORAGE_ERR_COMM);
  if (int rc = exchange(s, STORAGE_REQ_OPEN_FILE, STORAGE_TYPES_OPEN_FILE, p); rc != 0) return rc;
  if (int(p[2].value.b) != 0) return int(p[2].value.b);
  *handle = p[2].value.a;
  return 0;
}

// Staged writes that were not committed are dropped by the service on close. The status is not
// reported.
void storage_close_file(storage_session_t s, file_handle_t handle) {
  vq_param p[4] = {};
  p[0].value.a = handle;
  exchange(s, STORAGE_REQ_CLOSE_FILE, STORAGE_TYPES_CLOSE_FILE, p);
}

ssize_t storage_write(storage_session_t s, file_handle_t handle, uint64_t offset, const void *buf, size_t size,
                      uint32_t opflags) {
  if (!buf && size) return STORAGE_ERR_ARGS;
  size_t done = 0;
  // Runs at least once, so a write of size 0 still sends a message with opflags.
  do {
    const uint32_t n = uint32_t(size - done < STORAGE_CHUNK ? size - done : STORAGE_CHUNK);
    const bool last = done + n == size;
    vq_param p[4] = {};
    // Only the last piece carries opflags, so a commit comes after all pieces are staged: 2000
    // bytes go as 768, 768 and 464, and the third commits.
    p[0].value = {handle, last ? opflags : 0};
    const uint64_t at = offset + done;
    p[1].value = {uint32_t(at), uint32_t(at >> 32)};
    p[2].mem.buffer = const_cast<uint8_t *>(static_cast<const uint8_t *>(buf) + done);
    p[2].mem.size = n;
    p[3].value.b = uint32_t(STORAGE_ERR_COMM);
    if (int rc = exchange(s, STORAGE_REQ_WRITE, STORAGE_TYPES_WRITE, p); rc != 0) return rc;
    if (int(p[3].value.b) != 0) return int(p[3].value.b);
    done += n;
  } while (done < size);
  return ssize_t(done);
}

// Reads see the file as committed, not what is still staged. A failure after some pieces returns
// the status, not the partial count.
ssize_t storage_read(storage_session_t s, file_handle_t handle, uint64_t offset, void *buf, size_t size) {
  if (!buf && size) return STORAGE_ERR_ARGS;
  size_t done = 0;
  while (done < size) {
    const uint32_t n = uint32_t(size - done < STORAGE_CHUNK ? size - done : STORAGE_CHUNK);
    vq_param p[4] = {};
    p[0].value.a = handle;
    const uint64_t at = offset + done;
    p[1].value = {uint32_t(at), uint32_t(at >> 32)};
    p[2].mem.buffer = static_cast<uint8_t *>(buf) + done;
    p[2].mem.size = n;
    p[3].value.b = uint32_t(STORAGE_ERR_COMM);
    if (int rc = exchange(s, STORAGE_REQ_READ, STORAGE_TYPES_READ, p); rc != 0) return rc;
    if (int(p[3].value.b) != 0) return int(p[3].value.b);
    // Capped at what was asked for, so done cannot pass size.
    const uint32_t got = p[3].value.a < n ? p[3].value.a : n;
    done += got;
    if (got < n) break;  // the end of the file
  }
  return ssize_t(done);
}

// Five blocks from block 10 go as (10, 2), (12, 2) and (14, 1). The range is checked by the
// service, not here.
int storage_rpmb_read_blocks(storage_session_t s, uint32_t block, void *buf, uint32_t count, uint32_t *messages) {
  if (!buf) return STORAGE_ERR_ARGS;
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < STORAGE_RPMB_PER_MSG ? count - done : STORAGE_RPMB_PER_MSG;
    vq_param p[4] = {};
    p[0].value = {block + done, n};
    p[1].mem.buffer = static_cast<uint8_t *>(buf) + uint64_t(done) * STORAGE_RPMB_BLOCK;
    p[1].mem.size = n * STORAGE_RPMB_BLOCK;
    p[2].value.a = uint32_t(STORAGE_ERR_COMM);
    if (int rc = exchange(s, STORAGE_REQ_RPMB_READ, STORAGE_TYPES_RPMB_READ, p); rc != 0) return rc;
    // Counted before the status is looked at, so a refused request counts but a failed exchange
    // does not. The count is added to the caller's value.
    if (messages) ++*messages;
    if (int(p[2].value.a) != 0) return int(p[2].value.a);
    done += n;
  }
  return 0;
}
