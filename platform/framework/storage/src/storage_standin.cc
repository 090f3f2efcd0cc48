// fw_storage: the stand-in of the platform's storage service for the test
// services. One port, one thread; files under the root directory named by
// its first argument, else "storage" in the kernel instance's directory.
//
// Each channel is a session with its own table of open files; a write is
// staged in the session until an operation with STORAGE_OP_COMPLETE for the
// same file commits it to the file (in order), so a session that ends
// without committing leaves the file as it was. The RPMB area is the file
// "rpmb.area" of the root, 64 blocks of 256 bytes, made on the first start
// with bytes (7 x block + index) & 0xFF.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fw_storage.h"
#include "htee_log.h"
#include "htee_serv.h"

namespace {

constexpr const char *Tag = "storage";
constexpr const char *Rpmb_file = "rpmb.area";

HTEE_APP_MANIFEST const trusty_app_manifest<2> manifest = {
    {0x5707a9e0, 0x0001, 0x4c1d, {0x8a, 0x3e, 0x00, 0x00, 0x00, 0x00, 0x57, 0x07}},
    {TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE, 0x10000, TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE, 0x4000}};

std::string g_root = "fw_storage";

struct Staged {
  uint64_t offset;
  std::vector<uint8_t> bytes;
};
struct Open_file {
  int fd;
  std::vector<Staged> staged;
};
struct Session {
  std::map<uint32_t, Open_file> files;
  uint32_t next = 1;
};
std::map<int, Session> g_sessions;  // by channel

// One path component: no separator, not "." or "..", printable.
bool valid_name(const char *name, uint32_t size, std::string *out) {
  const size_t n = strnlen(name, size);
  if (n == 0 || n == size || n >= STORAGE_NAME_MAX) return false;
  std::string s(name, n);
  if (s == "." || s == ".." || s == Rpmb_file) return false;
  for (char c : s)
    if (c == '/' || c < 0x20 || c > 0x7e) return false;
  *out = s;
  return true;
}

int commit(Open_file &f) {
  for (const Staged &w : f.staged) {
    size_t done = 0;
    while (done < w.bytes.size()) {
      ssize_t n = ::pwrite(f.fd, w.bytes.data() + done, w.bytes.size() - done, off_t(w.offset + done));
      if (n <= 0) return STORAGE_ERR_GENERIC;
      done += size_t(n);
    }
  }
  f.staged.clear();
  return ::fsync(f.fd) == 0 ? 0 : STORAGE_ERR_GENERIC;
}

int open_file(Session &s, vq_param p[4]) {
  p[2].value = {0, uint32_t(STORAGE_ERR_ARGS)};
  std::string name;
  if (!p[0].mem.buffer || !valid_name(static_cast<const char *>(p[0].mem.buffer), p[0].mem.size, &name)) return 0;
  const uint32_t flags = p[1].value.a;
  int oflags = O_RDWR | O_CLOEXEC;
  if (flags & STORAGE_FILE_OPEN_CREATE) oflags |= O_CREAT;
  if (flags & STORAGE_FILE_OPEN_CREATE_EXCLUSIVE) oflags |= O_CREAT | O_EXCL;
  if (flags & STORAGE_FILE_OPEN_TRUNCATE) oflags |= O_TRUNC;
  int fd = ::open((g_root + "/" + name).c_str(), oflags, 0600);
  if (fd < 0) {
    p[2].value.b = uint32_t(errno == ENOENT ? STORAGE_ERR_NOT_FOUND : errno == EEXIST ? STORAGE_ERR_EXIST
                                                                                     : STORAGE_ERR_GENERIC);
    HLOG(Tag, "open %s (flags 0x%x): %s", name.c_str(), flags, strerror(errno));
    return 0;
  }
  const uint32_t h = s.next++;
  s.files[h] = Open_file{fd, {}};
  p[2].value = {h, 0};
  HLOG(Tag, "open %s (flags 0x%x): handle %u", name.c_str(), flags, h);
  return 0;
}

int rw(Session &s, bool write, vq_param p[4]) {
  p[3].value = {0, uint32_t(STORAGE_ERR_ARGS)};
  auto it = s.files.find(p[0].value.a);
  if (it == s.files.end() || !p[2].mem.buffer) return 0;
  Open_file &f = it->second;
  const uint64_t offset = uint64_t(p[1].value.b) << 32 | p[1].value.a;
  const uint32_t n = p[2].mem.size;
  if (write) {
    const auto *b = static_cast<const uint8_t *>(p[2].mem.buffer);
    f.staged.push_back({offset, std::vector<uint8_t>(b, b + n)});
    int rc = (p[0].value.b & STORAGE_OP_COMPLETE) ? commit(f) : 0;
    p[3].value = {rc == 0 ? n : 0, uint32_t(rc)};
    return 0;
  }
  ssize_t got = ::pread(f.fd, p[2].mem.buffer, n, off_t(offset));
  if (got < 0)
    p[3].value = {0, uint32_t(STORAGE_ERR_GENERIC)};
  else
    p[3].value = {uint32_t(got), 0};
  return 0;
}

int rpmb_read(vq_param p[4]) {
  p[2].value.a = uint32_t(STORAGE_ERR_ARGS);
  const uint32_t block = p[0].value.a, count = p[0].value.b;
  if (count == 0 || count > STORAGE_RPMB_PER_MSG || block >= STORAGE_RPMB_BLOCKS ||
      count > STORAGE_RPMB_BLOCKS - block || !p[1].mem.buffer || p[1].mem.size != count * STORAGE_RPMB_BLOCK)
    return 0;
  int fd = ::open((g_root + "/" + Rpmb_file).c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = fd < 0 ? -1 : ::pread(fd, p[1].mem.buffer, p[1].mem.size, off_t(block) * STORAGE_RPMB_BLOCK);
  if (fd >= 0) ::close(fd);
  p[2].value.a = got == ssize_t(p[1].mem.size) ? 0 : uint32_t(STORAGE_ERR_GENERIC);
  HLOG(Tag, "rpmb read of %u block(s) from %u: %d", count, block, int(p[2].value.a));
  return 0;
}

int handler(uint32_t, uint32_t command, uint32_t types, vq_param p[4]) {
  Session &s = g_sessions[vq_handle];
  switch (command) {
    case STORAGE_REQ_OPEN_FILE:
      if (types != STORAGE_TYPES_OPEN_FILE) break;
      open_file(s, p);
      // An open with STORAGE_OP_COMPLETE commits nothing of its own: the
      // file is new or as it was.
      return 0;
    case STORAGE_REQ_CLOSE_FILE:
      if (types != STORAGE_TYPES_CLOSE_FILE) break;
      if (auto it = s.files.find(p[0].value.a); it != s.files.end()) {
        ::close(it->second.fd);  // what was staged and not committed is dropped
        s.files.erase(it);
        p[1].value.a = 0;
      } else {
        p[1].value.a = uint32_t(STORAGE_ERR_NOT_FOUND);
      }
      return 0;
    case STORAGE_REQ_READ:
      if (types != STORAGE_TYPES_READ) break;
      return rw(s, false, p);
    case STORAGE_REQ_WRITE:
      if (types != STORAGE_TYPES_WRITE) break;
      return rw(s, true, p);
    case STORAGE_REQ_RPMB_READ:
      if (types != STORAGE_TYPES_RPMB_READ) break;
      return rpmb_read(p);
    default:
      break;
  }
  HWARN(Tag, "refused request %u (paramTypes 0x%x)", command, types);
  return 0;
}

int disconnect(int channel, const vq_service_def *) {
  auto it = g_sessions.find(channel);
  if (it == g_sessions.end()) return 0;
  for (auto &[h, f] : it->second.files) ::close(f.fd);
  g_sessions.erase(it);
  return 0;
}

bool make_rpmb_area() {
  const std::string path = g_root + "/" + Rpmb_file;
  if (::access(path.c_str(), F_OK) == 0) return true;
  std::vector<uint8_t> area(STORAGE_RPMB_BLOCKS * STORAGE_RPMB_BLOCK);
  for (size_t i = 0; i < area.size(); ++i)
    area[i] = uint8_t((7 * (i / STORAGE_RPMB_BLOCK) + i % STORAGE_RPMB_BLOCK) & 0xFF);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, area.data(), area.size()) == ssize_t(area.size());
  ::close(fd);
  return ok;
}

const vq_service_def services[] = {
    {STORAGE_CLIENT_TD_PORT, 8, 4096, 1, 0, 0, {}, nullptr, nullptr, disconnect, handler},
};
vq_srv_state states[1];

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1)
    g_root = argv[1];
  else if (const char *dir = getenv("HTEE_KERNEL_DIR"))
    g_root = std::string(dir) + "/storage";
  ::mkdir(g_root.c_str(), 0700);
  if (!make_rpmb_area()) {
    HERR(Tag, "no RPMB area under %s", g_root.c_str());
    return 1;
  }
  HLOG(Tag, "files under %s", g_root.c_str());
  return htee_serv_main(Tag, services, 1, states);
}
