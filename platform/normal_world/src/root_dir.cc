/*
 * Serves file operations on paths from the TEE, confined to one host directory held open as fd_.
 * relative() first cleans the path as text, then resolve() lets the kernel open it with a rule
 * against leaving the root, which also covers symbolic links. Operations on a directory entry go
 * through parent(), which opens the containing directory and splits off the last name. Failures
 * come back as negative errno values.
 */
#include "nw/root_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace nw {

namespace {

constexpr uint64_t Beneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

int neg_errno() {
  // Resolution that would leave the root reports EXDEV: to the TEE that is
  // a path it may not use.
  return errno == EXDEV ? -EACCES : -errno;
}

// Creates each prefix in turn: "/a/b" gives "", which is skipped, then "/a" and "/a/b". EEXIST
// also lets a plain file pass; O_DIRECTORY in the constructor's open rejects that.
int mkdir_p(const std::string &path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
    i = j + 1;
  }
  return 0;
}

}  // namespace

Root_dir::Root_dir(const std::string &root) : root_(root) {
  if (root.empty() || mkdir_p(root) != 0) return;
  fd_ = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Root_dir::~Root_dir() {
  if (fd_ >= 0) ::close(fd_);
}

// Turns "/a//./b/" into "a/b", and "/" into an empty string, which stands for the root. Null,
// empty and overlong paths give nothing.
std::optional<std::string> Root_dir::relative(const char *tee_path) {
  if (!tee_path || !*tee_path) return std::nullopt;
  size_t len = strnlen(tee_path, PATH_MAX);
  if (len >= PATH_MAX) return std::nullopt;
  std::string out;
  const char *p = tee_path;
  while (*p) {
    while (*p == '/') ++p;
    const char *e = p;
    while (*e && *e != '/') ++e;
    std::string comp(p, size_t(e - p));
    p = e;
    if (comp.empty() || comp == ".") continue;
    // Refused wherever it occurs, even in "a/../b", which would stay inside the root.
    if (comp == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += comp;
  }
  return out;
}

int Root_dir::resolve(const std::string &rel, int flags, mode_t mode) {
  open_how how{};
  // openat2 takes only the flags that apply: none beside O_PATH but these.
  how.flags = uint64_t(flags | O_CLOEXEC | ((flags & O_PATH) ? 0 : O_NOCTTY));
  // openat2 fails with EINVAL if a mode is given without a creating flag, so it is zeroed here.
  how.mode = (flags & O_CREAT) ? (mode & 0777) : 0;
  how.resolve = Beneath;
  // An empty path would fail with ENOENT, hence "." for the root.
  long fd = ::syscall(SYS_openat2, fd_, rel.empty() ? "." : rel.c_str(), &how, sizeof(how));
  return fd < 0 ? neg_errno() : int(fd);
}

int Root_dir::open(const char *path, int flags, mode_t mode) {
  if (!ok()) return -ENODEV;
  auto rel = relative(path);
  if (!rel) return -EACCES;
  return resolve(*rel, flags, mode);
}

int Root_dir::open_dir(const char *path) { return open(path, O_RDONLY | O_DIRECTORY, 0); }

// Returns a descriptor the caller must close. "/a/b/c" yields the directory a/b and leaf "c"; "/a"
// yields the root and leaf "a".
int Root_dir::parent(const char *path, std::string *leaf) {
  if (!ok()) return -ENODEV;
  auto rel = relative(path);
  if (!rel) return -EACCES;
  if (rel->empty()) return -EBUSY;  // the root itself has no parent here
  size_t slash = rel->rfind('/');
  *leaf = slash == std::string::npos ? *rel : rel->substr(slash + 1);
  return resolve(slash == std::string::npos ? "" : rel->substr(0, slash), O_PATH | O_DIRECTORY, 0);
}

int Root_dir::mkdir(const char *path, mode_t mode) {
  std::string leaf;
  int dir = parent(path, &leaf);
  if (dir < 0) return dir;
  // The leaf is a single name and never "..", so the call stays in the opened directory. The error
  // is saved before close() can change errno.
  int r = ::mkdirat(dir, leaf.c_str(), mode & 0777) == 0 ? 0 : -errno;
  ::close(dir);
  return r;
}

int Root_dir::unlink(const char *path) {
  std::string leaf;
  int dir = parent(path, &leaf);
  if (dir < 0) return dir;
  int r = ::unlinkat(dir, leaf.c_str(), 0) == 0 ? 0 : -errno;
  ::close(dir);
  return r;
}

int Root_dir::rmdir(const char *path) {
  std::string leaf;
  int dir = parent(path, &leaf);
  if (dir < 0) return dir;
  int r = ::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
  ::close(dir);
  return r;
}

int Root_dir::rename(const char *from, const char *to) {
  std::string leaf_from, leaf_to;
  int d1 = parent(from, &leaf_from);
  if (d1 < 0) return d1;
  int d2 = parent(to, &leaf_to);
  if (d2 < 0) {
    ::close(d1);
    return d2;
  }
  // Both directories are open descriptors, so neither path is walked again here.
  int r = ::renameat(d1, leaf_from.c_str(), d2, leaf_to.c_str()) == 0 ? 0 : -errno;
  ::close(d1);
  ::close(d2);
  return r;
}

// Creates the last component too, unlike a plain mkdir() that needs its parent to exist. For "a/b"
// it calls mkdir() with "/a", then "/a/b"; the root path needs nothing and gives 0.
int Root_dir::make_dirs(const char *path) {
  auto rel = relative(path);
  if (!rel) return -EACCES;
  std::string cur;
  size_t i = 0;
  while (i < rel->size()) {
    size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    cur.assign(1, '/');
    cur.append(*rel, 0, j);
    int r = mkdir(cur.c_str(), 0770);
    if (r != 0 && r != -EEXIST) return r;
    i = j + 1;
  }
  return 0;
}

}  // namespace nw
