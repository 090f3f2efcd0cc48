// The directory under which the TEE's normal-world paths live. An absolute
// TEE path ("/data/vendor/pqs/...", "/mnt/vendor/persist/...") names the
// same path below the root. No path leaves the root: a ".." component is
// refused outright, and every name is resolved beneath the root's own
// descriptor, so a symbolic link that would lead out (absolute, or up and
// out) is refused too. Refused paths give -EACCES.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace nw {

class Root_dir {
 public:
  // Opens the root, making it (and its parents) when missing.
  explicit Root_dir(const std::string &root);
  ~Root_dir();
  Root_dir(const Root_dir &) = delete;
  Root_dir &operator=(const Root_dir &) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string &path() const { return root_; }

  // The path below the root ("" for the root itself), or nothing for a
  // path that is empty, too long or has a ".." component.
  static std::optional<std::string> relative(const char *tee_path);

  // Each returns a descriptor or 0, or minus an errno value.
  int open(const char *path, int flags, mode_t mode);  // host open flags
  int open_dir(const char *path);
  int mkdir(const char *path, mode_t mode);
  int unlink(const char *path);
  int rmdir(const char *path);
  int rename(const char *from, const char *to);
  // Makes dir and its parents below the root (start-up).
  int make_dirs(const char *path);

 private:
  // The parent directory of `path` (O_PATH) and its last component.
  int parent(const char *path, std::string *leaf);
  int resolve(const std::string &rel, int flags, mode_t mode);

  std::string root_;
  int fd_ = -1;
};

}  // namespace nw
