// Physical memory of the hypervisor stand-in: regions of a file or memfd at
// a physical address. The stand-in maps parts of it at their physical
// addresses into its own process (its identity mappings); a caller playing
// the normal world maps a region anywhere in its own process to write the
// tables it passes by physical address.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "hyp/fd.h"

namespace hyp {

// One region as a configuration names it: "PA:SIZE:PATH" (a file, made and
// sized when missing or too small) or "PA:SIZE:fd:N" (an inherited
// descriptor, such as a memfd handed over by the program that owns the
// memory). Numbers in C notation (0x... for hex).
struct Phys_region_spec {
  uint64_t pa = 0;
  uint64_t size = 0;
  std::string path;  // empty with fd >= 0
  int fd = -1;
};
bool parse_phys_region(const std::string &text, Phys_region_spec *out, std::string *error);

// The regions, opened.
class Phys_memory {
 public:
  struct Region {
    uint64_t pa, size;
    Fd fd;
  };

  // Opens every region; they must not overlap. Empty on failure.
  static std::unique_ptr<Phys_memory> open(const std::vector<Phys_region_spec> &specs,
                                           std::string *error);
  // A region of fresh memory of the stand-in's own (a memfd).
  bool add_own(uint64_t pa, uint64_t size, std::string *error);

  // The region holding all of [pa, pa + size), or none.
  const Region *find(uint64_t pa, uint64_t size) const;
  const std::vector<Region> &regions() const { return regions_; }

 private:
  bool add(Region r, std::string *error);
  std::vector<Region> regions_;
};

// A caller's view of one region, mapped anywhere in the caller's process.
class Phys_view {
 public:
  static std::unique_ptr<Phys_view> open(const Phys_region_spec &spec, std::string *error);
  ~Phys_view();
  Phys_view(const Phys_view &) = delete;
  Phys_view &operator=(const Phys_view &) = delete;

  // The caller's address of [pa, pa + size), or nullptr outside the region.
  void *at(uint64_t pa, uint64_t size) const;
  uint64_t pa() const { return pa_; }
  uint64_t size() const { return size_; }

 private:
  Phys_view() = default;
  uint64_t pa_ = 0, size_ = 0;
  void *base_ = nullptr;
};

}  // namespace hyp
