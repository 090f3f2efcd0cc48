// The manifest program header of a TA image.
#include "ta_image.h"

#include <cstring>

#include "elf_view.h"
#include "ta_cfg.h"

namespace Ldr {

namespace {

// Section header, 64 bytes.
struct Elf_shdr {
  uint32_t name;
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint32_t info;
  uint64_t addralign;
  uint64_t entsize;
};
static_assert(sizeof(Elf_shdr) == 64);

// Symbol, 24 bytes.
struct Elf_sym {
  uint32_t name;
  uint8_t info;
  uint8_t other;
  uint16_t shndx;
  uint64_t value;
  uint64_t size;
};
static_assert(sizeof(Elf_sym) == 24);

constexpr uint32_t Sht_dynsym = 11;
constexpr uint16_t Shn_undef = 0;
constexpr uint16_t Phnum_max = 0xFFFF;  // the count that means "see section 0"
constexpr char Manifest_symbol[] = "_ta_cfg";

// Bounds-checked reads of the file image.
class File {
 public:
  explicit File(const std::vector<uint8_t> &b) : b_(b) {}
  // Comparing len with the remaining bytes avoids the overflow that off + len could have. An empty
  // range at the very end of the file counts as inside.
  bool has(uint64_t off, uint64_t len) const { return off <= b_.size() && len <= b_.size() - off; }
  template <typename T>
  bool read(uint64_t off, T *out) const {
    if (!has(off, sizeof(T))) return false;
    memcpy(out, b_.data() + off, sizeof(T));
    return true;
  }
  // The NUL-terminated string at `off`, within [0, limit).
  bool string_is(uint64_t off, uint64_t limit, const char *s) const {
    // The terminating NUL is part of the comparison, so a longer name that merely starts with s
    // does not match.
    size_t n = strlen(s) + 1;
    return off < limit && n <= limit - off && has(off, n) && memcmp(b_.data() + off, s, n) == 0;
  }

 private:
  const std::vector<uint8_t> &b_;
};

// Finds the defined dynamic symbol `name`.
std::string find_symbol(const File &f, const Elf_ehdr &eh, const char *name, Elf_sym *out) {
  if (eh.shoff == 0 || eh.shnum == 0) return "no section headers";
  if (eh.shentsize != sizeof(Elf_shdr)) return "unexpected section header size";
  for (unsigned i = 0; i < eh.shnum; ++i) {
    Elf_shdr sh;
    if (!f.read(eh.shoff + uint64_t(i) * sizeof(sh), &sh)) return "section header table beyond the file";
    // Only the dynamic symbol table counts; a symbol that is not exported there is not found.
    if (sh.type != Sht_dynsym) continue;
    Elf_shdr str;
    // The link field of a symbol table section is the index of the section holding its strings.
    if (sh.link >= eh.shnum || !f.read(eh.shoff + uint64_t(sh.link) * sizeof(str), &str))
      return "dynamic symbol table without strings";
    if (!f.has(sh.offset, sh.size) || !f.has(str.offset, str.size))
      return "dynamic symbol table beyond the file";
    // A trailing partial entry is ignored: a size of 50 yields the symbols at 0 and 24. The range
    // check above covers the whole table, so the read in the loop cannot fail.
    for (uint64_t o = 0; o + sizeof(Elf_sym) <= sh.size; o += sizeof(Elf_sym)) {
      Elf_sym s;
      f.read(sh.offset + o, &s);
      // An undefined entry is a reference to another object's symbol and has no bytes in this
      // file.
      if (s.shndx == Shn_undef) continue;
      if (f.string_is(str.offset + s.name, str.offset + str.size, name)) {
        *out = s;
        return "";
      }
    }
  }
  return std::string("no defined symbol ") + name;
}

}  // namespace

std::string ta_image_add_manifest(std::vector<uint8_t> &elf) {
  File f(elf);
  if (!elf_header_valid(elf.data(), elf.size())) return "not an ELF image of this build";
  Elf_ehdr eh;
  f.read(0, &eh);
  // This also guarantees that the entry count still fits 16 bits after one is added.
  if (eh.phnum == 0 || eh.phnum >= Phnum_max) return "unexpected number of program headers";
  if (!f.has(eh.phoff, uint64_t(eh.phnum) * sizeof(Elf_phdr)))
    return "program header table beyond the file";

  // (1) The record: the symbol, and where its bytes lie in the file.
  Elf_sym sym;
  std::string err = find_symbol(f, eh, Manifest_symbol, &sym);
  if (!err.empty()) return err;
  uint64_t file_off = 0;
  bool placed = false;
  int aux = -1;
  for (unsigned i = 0; i < eh.phnum; ++i) {
    Elf_phdr ph;
    f.read(eh.phoff + uint64_t(i) * sizeof(ph), &ph);
    // The scan does not stop at a match, so with several L4_AUX headers the last one is rewritten.
    if (ph.type == Pt::L4_aux) aux = int(i);
    // The size test comes first so that filesz - size cannot wrap. With vaddr 0x1000 and filesz
    // 0x200, an 80-byte symbol may start no higher than 0x11B0. Using filesz rather than memsz
    // excludes zero-filled data, which has no bytes in the file.
    if (ph.type == Pt::Load && sym.value >= ph.vaddr && sym.size <= ph.filesz &&
        sym.value - ph.vaddr <= ph.filesz - sym.size) {
      file_off = ph.offset + (sym.value - ph.vaddr);
      placed = true;
    }
  }
  if (!placed) return "_ta_cfg does not lie in the file part of a loaded segment";
  Ta_cfg cfg{};
  if (sym.size < Ta_cfg_size || !f.has(file_off, sym.size)) return "_ta_cfg is too small";
  // The copy is limited to the shorter of symbol and struct; fields that the symbol does not reach
  // stay zero.
  memcpy(&cfg, elf.data() + file_off, sym.size < sizeof(cfg) ? sym.size : sizeof(cfg));
  uint64_t want = cfg.cfg_version == Ta_cfg_version_ext ? Ta_cfg_size_ext : Ta_cfg_size;
  if (cfg.type != Ta_cfg_record_type) return "_ta_cfg is not a record of type 0xE0";
  // The symbol may be larger than the record but not smaller: an 80-byte symbol that claims the
  // extended version fails here, as 88 bytes are needed.
  if (cfg.length != want || sym.size < want) return "_ta_cfg has the wrong length for its version";

  // (2) The header over it.
  Elf_phdr ph{};
  ph.type = Pt::L4_aux;
  ph.flags = Pf::R;
  ph.offset = file_off;
  ph.vaddr = ph.paddr = sym.value;
  // The length comes from the record, not the symbol, so padding after it is not taken for a
  // further auxiliary record.
  ph.filesz = ph.memsz = want;
  ph.align = 8;

  // (3A) Rewritten in place, or (3B) a longer table at the end of the file.
  if (aux >= 0) {
    // Count and table position stay as they are, so running the step again on its own output does
    // not grow the file.
    memcpy(elf.data() + eh.phoff + uint64_t(aux) * sizeof(ph), &ph, sizeof(ph));
    return "";
  }
  // The table starts at the next multiple of 8: a file of 1001 bytes gets it at 1008, with zeros
  // in the gap.
  uint64_t table = (elf.size() + 7) & ~uint64_t{7};
  uint64_t old_size = uint64_t(eh.phnum) * sizeof(Elf_phdr);
  // The new image is built in a copy, while elf still serves as the source of the old table.
  std::vector<uint8_t> out(elf);
  out.resize(table + old_size + sizeof(ph), 0);
  memcpy(out.data() + table, elf.data() + eh.phoff, old_size);
  memcpy(out.data() + table + old_size, &ph, sizeof(ph));
  eh.phoff = table;
  eh.phnum = uint16_t(eh.phnum + 1);
  // Once the header is written, the copy refers to the new table; the old table's bytes stay where
  // they were, no longer referenced by it.
  memcpy(out.data(), &eh, sizeof(eh));
  elf.swap(out);
  return "";
}

}  // namespace Ldr
