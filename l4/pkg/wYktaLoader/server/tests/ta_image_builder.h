// Synthetic TA images for the loader's tests: an ELF header, a program
// header table and L4_AUX segments holding manifest records, nothing that
// could run. The launch only inspects images, so they serve every path
// that ends before the program starts.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "elf_view.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "ta_cfg.h"

namespace kta_test {

struct Elf_options {
  uint8_t elf_class = Ldr::Ident::Class_64;
  uint8_t data = Ldr::Ident::Data_lsb;
  uint16_t machine = Ldr::Elf_machine;
  uint64_t phoff = 64;  // beyond 4 KiB: the table is mapped on its own
};

// A manifest record: the first `bytes` bytes of `cfg` (type and length as
// cfg says).
inline std::vector<uint8_t> cfg_record(const Ta_cfg &cfg, size_t bytes) {
  std::vector<uint8_t> r(bytes);
  memcpy(r.data(), &cfg, bytes < sizeof(cfg) ? bytes : sizeof(cfg));
  return r;
}

// A plain record {type, length} followed by `body`.
inline std::vector<uint8_t> aux_record(uint64_t type, uint64_t length, size_t body = 0) {
  std::vector<uint8_t> r(16 + body);
  memcpy(r.data(), &type, 8);
  memcpy(r.data() + 8, &length, 8);
  return r;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A manifest as a TA build writes it: 88 bytes for version 2, else 80.
inline Ta_cfg manifest(const TEE_UUID &uuid, uint32_t version = 1) {
  Ta_cfg c{};
  c.type = Ta_cfg_record_type;
  c.length = version == Ta_cfg_version_ext ? Ta_cfg_size_ext : Ta_cfg_size;
  c.cfg_version = version;
  c.uuid = uuid;
  memcpy(c.log_tag, "synthetic", 9);
  return c;
}
inline std::vector<uint8_t> manifest_record(const Ta_cfg &c) { return cfg_record(c, c.length); }

// An image whose program headers are one L4_AUX header per segment (a
// header with an empty segment has file size 0), behind a LOAD header.
inline std::vector<uint8_t> make_image(const std::vector<std::vector<uint8_t>> &aux,
                                       const Elf_options &o = {}) {
  unsigned phnum = unsigned(aux.size()) + 1;
  uint64_t table_end = o.phoff + phnum * sizeof(Ldr::Elf_phdr);
  uint64_t data = (table_end + 15) & ~uint64_t(15);
  std::vector<uint8_t> img(data);
  Ldr::Elf_ehdr h{};
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', o.elf_class, o.data, 1};
  memcpy(h.ident, ident, sizeof(ident));
  h.type = 3;  // a shared object
  h.machine = o.machine;
  h.version = 1;
  h.phoff = o.phoff;
  h.ehsize = sizeof(h);
  h.phentsize = sizeof(Ldr::Elf_phdr);
  h.phnum = uint16_t(phnum);
  memcpy(img.data(), &h, sizeof(h));
  std::vector<Ldr::Elf_phdr> ph(phnum);
  ph[0] = {Ldr::Pt::Load, Ldr::Pf::R, 0, 0, 0, data, data, 4096};
  for (size_t i = 0; i < aux.size(); ++i) {
    uint64_t at = img.size();
    img.insert(img.end(), aux[i].begin(), aux[i].end());
    ph[i + 1] = {Ldr::Pt::L4_aux, Ldr::Pf::R, at, 0, 0, aux[i].size(), aux[i].size(), 8};
  }
  memcpy(img.data() + o.phoff, ph.data(), ph.size() * sizeof(Ldr::Elf_phdr));
  return img;
}

}  // namespace kta_test
