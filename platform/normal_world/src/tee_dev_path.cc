/*
 * Works out the socket path from the environment without touching the disk, and separately judges
 * the directory around it; a caller that gets a non-empty `dir` runs private_dir on it before it
 * connects.
 */
#include "tee_dev_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nw::dev {

Default_device default_device() {
  const char *e = getenv("WY_TEE_DEVICE");
  if (e && *e) return {e, ""};
  const char *run = getenv("XDG_RUNTIME_DIR");
  std::string dir = run && *run == '/' ? run : "/tmp/wytee-" + std::to_string(getuid());
  return {dir + "/" + Device_name, dir};
}

bool private_dir(const std::string &dir, std::string *why) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the S_ISDIR test below even when its
  // target would pass.
  if (::lstat(dir.c_str(), &st) != 0) {
    *why = dir + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = dir + " is not a directory";
    return false;
  }
  if (st.st_uid != getuid()) {
    *why = dir + " belongs to another user";
    return false;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    *why = dir + " is open to other users";
    return false;
  }
  return true;
}

bool make_private_dir(const std::string &dir, std::string *why) {
  // EEXIST is no failure yet: private_dir decides whether the directory found is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = dir + ": " + strerror(errno);
    return false;
  }
  return private_dir(dir, why);
}

}  // namespace nw::dev
