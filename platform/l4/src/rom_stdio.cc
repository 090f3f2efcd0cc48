// The ROM file system as the C library sees it.
//
// On the target the runtime's file layer mounts the "rom" namespace, so a
// program reads "rom/log.crt" with fopen. Here the layer gives every program
// that links it the same view: a path "rom/<name>" or "/rom/<name>" opened
// with fopen or fopen64 names <name> in the ROM directory (rom_dir(), the
// directory the "rom" namespace serves), with the namespace's rule for names
// (nothing outside the directory: a name with ".." is not found). Every
// other path is the host's, unchanged.
//
// The two calls are defined here and pass on to the C library's own
// (the next definition in the search order), so this reaches the system's
// code without any change to it.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "kern/boot.h"

namespace kern {

bool rom_name_ok(const std::string &name) {
  return !name.empty() && name[0] != '/' && name.find("..") == std::string::npos;
}

namespace {

using Fopen = FILE *(*)(const char *, const char *);

// The ROM name a path names, or null for a path of the host.
const char *rom_name(const char *path) {
  if (!path) return nullptr;
  if (strncmp(path, "rom/", 4) == 0) return path + 4;
  if (strncmp(path, "/rom/", 5) == 0) return path + 5;
  return nullptr;
}

FILE *open_via(Fopen real, const char *path, const char *mode) {
  if (!real) {
    errno = ENOSYS;
    return nullptr;
  }
  const char *name = rom_name(path);
  if (!name) return real(path, mode);
  std::string dir = rom_dir();
  if (dir.empty() || !rom_name_ok(name)) {
    errno = ENOENT;
    return nullptr;
  }
  return real((dir + "/" + name).c_str(), mode);
}

Fopen next_definition(const char *which) { return reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, which)); }

}  // namespace

}  // namespace kern

extern "C" FILE *fopen(const char *path, const char *mode) {
  static const kern::Fopen real = kern::next_definition("fopen");
  return kern::open_via(real, path, mode);
}

extern "C" FILE *fopen64(const char *path, const char *mode) {
  static const kern::Fopen real = kern::next_definition("fopen64");
  return kern::open_via(real, path, mode);
}
