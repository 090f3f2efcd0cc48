// Where normal-world client programs find the TEE client device when they
// name none: $WY_TEE_DEVICE when set, else "wytee0.sock" in the user's
// runtime directory, $XDG_RUNTIME_DIR or, without one, /tmp/wytee-<uid>,
// which the normal world's stand-in makes with mode 0700. Compiled into the
// client library and the stand-in, so both ends resolve it alike.
//
// A runtime directory counts only when it is a directory of this user (not
// a symbolic link) that nobody else may enter or write: in the shared
// temporary directory another user could have made it first, and the
// socket in it would then be theirs.
#pragma once

#include <string>

namespace nw::dev {

constexpr const char *Device_name = "wytee0.sock";

struct Default_device {
  std::string path;
  std::string dir;  // the runtime directory that must be private; empty for $WY_TEE_DEVICE
};
Default_device default_device();

// True when `dir` is a private directory of this user; otherwise `why`
// says what is wrong with it.
bool private_dir(const std::string &dir, std::string *why);

// Makes `dir` with mode 0700 when it does not exist, then checks it as
// private_dir does.
bool make_private_dir(const std::string &dir, std::string *why);

}  // namespace nw::dev
