/*
 * Turns textual memory descriptions into file-backed physical regions and gives access to them.
 * parse_phys_region produces a spec, from which Phys_memory::open builds the set of regions, each
 * holding its own descriptor, and Phys_view::open maps one region into the calling process. Both
 * sides may name the same file or descriptor, and the shared mapping then makes writes on one side
 * visible to the other. A spec with neither path nor descriptor means anonymous memory, which
 * Phys_memory creates itself and Phys_view refuses.
 */
#include "hyp/phys_mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hyp {
namespace {

// Base 0 accepts decimal, 0x hex and 0-prefixed octal. Trailing text and overflow fail, and a
// leading minus is refused because strtoull would turn -1 into a huge value.
bool parse_u64(const std::string &s, uint64_t *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (errno || *end || s[0] == '-') return false;
  *out = v;
  return true;
}

std::string errno_text(const char *what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

bool parse_phys_region(const std::string &text, Phys_region_spec *out, std::string *error) {
  // PA:SIZE[:PATH | :fd:N]
  size_t c1 = text.find(':');
  // Without a first colon the second search is skipped, as npos + 1 wraps to 0 and would search
  // from the start.
  size_t c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
  Phys_region_spec s;
  std::string rest;
  // Only the first two colons split the text. In "0x48000000:0x100000:/a:b" they are at 10 and 19,
  // so SIZE is the 8 characters between them and the path keeps its own colon.
  if (c1 == std::string::npos || !parse_u64(text.substr(0, c1), &s.pa) ||
      !parse_u64(text.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), &s.size)) {
    *error = "memory \"" + text + "\": expected PA:SIZE[:PATH|:fd:N]";
    return false;
  }
  if (c2 != std::string::npos) rest = text.substr(c2 + 1);
  if (rest.rfind("fd:", 0) == 0) {
    uint64_t fd;
    // The upper limit keeps the later cast to int from changing the value.
    if (!parse_u64(rest.substr(3), &fd) || fd > 1u << 20) {
      *error = "memory \"" + text + "\": bad descriptor";
      return false;
    }
    s.fd = int(fd);
  } else {
    s.path = rest;
  }
  uint64_t end;
  // The OR tests the low 12 bits of both numbers at once. A region ending exactly at 2^64 counts
  // as an overflow and is refused too.
  if (s.size == 0 || (s.pa | s.size) & 0xFFF || __builtin_add_overflow(s.pa, s.size, &end)) {
    *error = "memory \"" + text + "\": PA and SIZE must be page-aligned, SIZE non-zero";
    return false;
  }
  *out = s;
  return true;
}

// --- The stand-in's regions -------------------------------------------------------

bool Phys_memory::add(Region r, std::string *error) {
  // Regions are half-open, so two that merely touch are accepted. The sums rely on ends that do
  // not wrap, which parse_phys_region checks.
  for (const Region &o : regions_) {
    if (r.pa < o.pa + o.size && o.pa < r.pa + r.size) {
      *error = "memory regions overlap";
      return false;
    }
  }
  regions_.push_back(std::move(r));
  return true;
}

std::unique_ptr<Phys_memory> Phys_memory::open(const std::vector<Phys_region_spec> &specs,
                                               std::string *error) {
  std::unique_ptr<Phys_memory> m(new Phys_memory);
  for (const Phys_region_spec &s : specs) {
    if (s.fd < 0 && s.path.empty()) {
      if (!m->add_own(s.pa, s.size, error)) return nullptr;
      continue;
    }
    // A given descriptor is duplicated, so the caller's own stays open and independent; the
    // minimum of 3 avoids the standard streams. A path is created if absent.
    Fd fd(s.fd >= 0 ? fcntl(s.fd, F_DUPFD_CLOEXEC, 3)
                    : ::open(s.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      *error = errno_text(s.fd >= 0 ? "memory descriptor" : s.path.c_str());
      return nullptr;
    }
    struct stat st {};
    // A file that is too short is grown, while a longer one keeps its size.
    if (fstat(fd.get(), &st) != 0 ||
        (uint64_t(st.st_size) < s.size && ftruncate(fd.get(), off_t(s.size)) != 0)) {
      *error = errno_text("sizing physical memory");
      return nullptr;
    }
    if (!m->add({s.pa, s.size, std::move(fd)}, error)) return nullptr;
  }
  return m;
}

bool Phys_memory::add_own(uint64_t pa, uint64_t size, std::string *error) {
  Fd fd(memfd_create("hyp_phys", MFD_CLOEXEC));
  if (!fd.valid() || ftruncate(fd.get(), off_t(size)) != 0) {
    *error = errno_text("own physical memory");
    return false;
  }
  return add({pa, size, std::move(fd)}, error);
}

// The whole span must lie in one region: a span across two adjacent regions gives null. Checking
// size first keeps the subtraction from wrapping.
const Phys_memory::Region *Phys_memory::find(uint64_t pa, uint64_t size) const {
  for (const Region &r : regions_)
    if (pa >= r.pa && size <= r.size && pa - r.pa <= r.size - size) return &r;
  return nullptr;
}

// --- A caller's view -----------------------------------------------------------------

std::unique_ptr<Phys_view> Phys_view::open(const Phys_region_spec &spec, std::string *error) {
  if (spec.fd < 0 && spec.path.empty()) {
    *error = "memory of the stand-in's own has no view outside it";
    return nullptr;
  }
  Fd fd(spec.fd >= 0 ? fcntl(spec.fd, F_DUPFD_CLOEXEC, 3)
                     : ::open(spec.path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    *error = errno_text(spec.fd >= 0 ? "memory descriptor" : spec.path.c_str());
    return nullptr;
  }
  struct stat st {};
  // The view never grows the file, since touching mapped pages beyond its end would raise SIGBUS.
  if (fstat(fd.get(), &st) != 0 || uint64_t(st.st_size) < spec.size) {
    *error = "memory file smaller than the region";
    return nullptr;
  }
  // The mapping stays valid after the descriptor is closed, so the view keeps only the address and
  // size.
  void *p = mmap(nullptr, spec.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    *error = errno_text("mapping the memory");
    return nullptr;
  }
  std::unique_ptr<Phys_view> v(new Phys_view);
  v->pa_ = spec.pa;
  v->size_ = spec.size;
  v->base_ = p;
  return v;
}

Phys_view::~Phys_view() {
  if (base_) munmap(base_, size_);
}

void *Phys_view::at(uint64_t pa, uint64_t size) const {
  if (pa < pa_ || size > size_ || pa - pa_ > size_ - size) return nullptr;
  return static_cast<char *>(base_) + (pa - pa_);
}

}  // namespace hyp
