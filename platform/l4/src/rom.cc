// The ROM namespace: the build's ROM directory, each file a read-only
// dataspace.
//
// A file is read once per process: its dataspace is kept, sealed against
// every change, and the same one answers every later query of the name for
// as long as the file stays the same (device, inode, size and modification
// time). The ROM's programs and images are opened at every TA launch; this
// way a launch finds them ready instead of copying them anew. What a
// holder gets is unchanged: a read-only dataspace of the file's bytes, the
// rest of its last page zero. Freeing one's capability frees nothing of the
// kept one (its holders are not its owner).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "kern/boot.h"

namespace kern {

namespace {

constexpr uint64_t Rom_page = 4096;
constexpr unsigned Rom_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

struct Rom_file {
  struct stat st{};
  std::shared_ptr<Ds_obj> ds;
};

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The file's bytes in a sealed memfd named after it; null on failure.
std::shared_ptr<Ds_obj> read_rom_file(int file, const struct stat &st, const std::string &name) {
  uint64_t size = (uint64_t(st.st_size) + Rom_page - 1) & ~(Rom_page - 1);
  if (size == 0) size = Rom_page;
  Fd mem(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem || ::ftruncate(mem.get(), off_t(size)) != 0) return nullptr;
  char buf[64 * 1024];
  for (off_t off = 0; off < st.st_size;) {
    ssize_t n = ::pread(file, buf, sizeof(buf), off);
    if (n <= 0) return nullptr;
    for (ssize_t w = 0; w < n;) {
      ssize_t k = ::pwrite(mem.get(), buf + w, size_t(n - w), off + w);
      if (k <= 0) return nullptr;
      w += k;
    }
    off += n;
  }
  if (::fcntl(mem.get(), F_ADD_SEALS, Rom_seals) != 0) return nullptr;
  auto d = std::make_shared<Ds_obj>();
  d->fd = std::move(mem);
  d->size = size;
  return d;
}

struct Rom_cache {
  std::mutex lock;  // guards files
  std::map<std::string, Rom_file> files;  // by path
};

Rom_cache &rom_cache() {
  static auto *c = new Rom_cache;
  return *c;
}

// The dataspace of the ROM file `name`, or an error code.
long rom_open(const std::string &name, std::shared_ptr<Ds_obj> &out) {
  std::string path = rom_dir() + "/" + name;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Err::Noent;
  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Err::Noent;
  Rom_cache &c = rom_cache();
  std::lock_guard l(c.lock);
  Rom_file &f = c.files[path];
  if (!f.ds || !same_file(f.st, st)) {
    f.ds = read_rom_file(file.get(), st, name.substr(name.rfind('/') + 1));
    f.st = st;
    if (!f.ds) {
      c.files.erase(path);
      return Err::Nomem;
    }
  }
  out = f.ds;
  return 0;
}

struct Rom_ns_obj : Kobj {
  Obj_type type() const override { return Obj_type::Namespace; }
  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *u, Timeout) override {
    if (tag.label != Proto::Namespace) return Msg_tag(Err::Badproto);
    // Request: u32 op at 0, u64 length at 8, the name's bytes from 16.
    uint32_t op = tag.words ? uint32_t(u->mr[0]) : 0;
    if (op != 0) return Msg_tag(Err::Nosys);
    uint64_t len = tag.words >= 2 ? u->mr[1] : 0;
    if (len == 0 || len > (Max_words - 2) * 8 || 16 + len > tag.words * 8ull)
      return Msg_tag(Err::Noent);
    std::string name(reinterpret_cast<const char *>(&u->mr[2]), size_t(len));
    if (auto z = name.find('\0'); z != std::string::npos) name.resize(z);
    // Names stay inside the ROM directory.
    if (!rom_name_ok(name)) return Msg_tag(Err::Noent);
    std::shared_ptr<Ds_obj> ds;
    if (long r = rom_open(name, ds); r < 0) return Msg_tag(r);
    if (!reply_cap(u, 0, ds, Rights::R)) return Msg_tag(Err::Inval);
    return Msg_tag(0, 0, 1);
  }
};

}  // namespace

Kobj_ptr make_rom_ns() { return std::make_shared<Rom_ns_obj>(); }

}  // namespace kern
