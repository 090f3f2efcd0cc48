// The storage service the test service vq_test writes to, and its client:
// a stand-in of the platform's storage service on the port
// "com.android.trusty.storage.client.td" (program fw_storage), over files of
// a root directory. The wire format and the client calls are this
// platform's own.
//
// A session is one channel to the port. Files are named by one path
// component; a write is staged until a call with STORAGE_OP_COMPLETE
// (the write's own, or the open's) commits what the session staged for the
// file. The RPMB area is 64 blocks of 256 bytes; a block read takes at most
// two blocks per message.
#pragma once

#include <sys/types.h>

#include <cstdint>

constexpr const char *STORAGE_CLIENT_TD_PORT = "com.android.trusty.storage.client.td";

enum : uint32_t {
  STORAGE_FILE_OPEN_CREATE = 1,
  STORAGE_FILE_OPEN_CREATE_EXCLUSIVE = 2,
  STORAGE_FILE_OPEN_TRUNCATE = 4,
  STORAGE_OP_COMPLETE = 1,
};

// The requests on the port (vq_msg; paramTypes in STORAGE_TYPES_*).
enum : uint32_t {
  STORAGE_REQ_OPEN_FILE = 1,   // p0 name (mem in), p1 {flags, opflags} -> p2 {handle, status}
  STORAGE_REQ_CLOSE_FILE = 2,  // p0 {handle} -> p1 {status}
  STORAGE_REQ_READ = 3,        // p0 {handle}, p1 {offset low, high}, p2 mem out -> p3 {bytes, status}
  STORAGE_REQ_WRITE = 4,       // p0 {handle, opflags}, p1 {offset low, high}, p2 mem in -> p3 {bytes, status}
  STORAGE_REQ_RPMB_READ = 20,  // p0 {block, count}, p1 mem out (count x 256) -> p2 {status}
};
enum : uint32_t {
  STORAGE_TYPES_OPEN_FILE = 0x020104,
  STORAGE_TYPES_CLOSE_FILE = 0x0201,
  STORAGE_TYPES_READ = 0x02050101,
  STORAGE_TYPES_WRITE = 0x02040101,
  STORAGE_TYPES_RPMB_READ = 0x020501,
};
constexpr uint32_t STORAGE_NAME_MAX = 64;       // NUL included
constexpr uint32_t STORAGE_CHUNK = 768;         // data bytes per read or write message
constexpr uint32_t STORAGE_RPMB_BLOCK = 256;
constexpr uint32_t STORAGE_RPMB_BLOCKS = 64;
constexpr uint32_t STORAGE_RPMB_PER_MSG = 2;

// Statuses (negative): the calls answer them as they come.
enum : int {
  STORAGE_ERR_GENERIC = -1,
  STORAGE_ERR_NOT_FOUND = -2,
  STORAGE_ERR_EXIST = -3,
  STORAGE_ERR_ARGS = -4,
  STORAGE_ERR_COMM = -5,
};

// --- the client (linked by framework programs) -------------------------------------------

using storage_session_t = int;  // the channel
using file_handle_t = uint32_t;

int storage_open_session(storage_session_t *session, const char *port);
void storage_close_session(storage_session_t session);
int storage_open_file(storage_session_t session, file_handle_t *handle, const char *name, uint32_t flags,
                      uint32_t opflags);
void storage_close_file(storage_session_t session, file_handle_t handle);
// The bytes written or read, or a status.
ssize_t storage_write(storage_session_t session, file_handle_t handle, uint64_t offset, const void *buf, size_t size,
                      uint32_t opflags);
ssize_t storage_read(storage_session_t session, file_handle_t handle, uint64_t offset, void *buf, size_t size);
// `count` blocks from `block` of the RPMB area into buf (count x 256 bytes),
// at most two per message; 0 or a status. *messages counts the messages.
int storage_rpmb_read_blocks(storage_session_t session, uint32_t block, void *buf, uint32_t count,
                             uint32_t *messages = nullptr);
