// The ELF image view: header check, program header table, header dump.
#include "elf_view.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Ldr {

// Decides whether an image header is acceptable and gives bounded access to the program headers
// behind it. The constructor maps the first page and applies elf_header_valid, then takes the
// table from that page or maps it separately. phdr() copies entries out of those mappings, dump()
// formats them, and the destructor releases them through unmap(). A non-null ehdr_ is what marks a
// view as valid. The Program_mem is held by reference and must outlive the view, because the
// destructor detaches through it.
bool elf_header_valid(const void *hdr, size_t len) {
  if (len < sizeof(Elf_ehdr)) return false;
  Elf_ehdr h;
  // The header is copied out, so hdr may have any alignment.
  memcpy(&h, hdr, sizeof(h));
  static const uint8_t magic[4] = {0x7F, 'E', 'L', 'F'};
  if (memcmp(h.ident, magic, sizeof(magic)) != 0) return false;
  if (h.ident[Ident::Class] != Ident::Class_64 || h.ident[Ident::Data] != Ident::Data_lsb)
    return false;
  if (h.machine != Elf_machine) return false;
  // The table is read as 64-bit program headers: another entry size would
  // have it read past its end.
  return h.phnum == 0 || h.phentsize == sizeof(Elf_phdr);
}

const char *phdr_type_name(uint32_t type) {
  switch (type) {
    case Pt::Null: return "NULL";
    case Pt::Load: return "LOAD";
    case Pt::Dynamic: return "DYNAMIC";
    case Pt::Interp: return "INTERP";
    case Pt::Note: return "NOTE";
    case Pt::Shlib: return "SHLIB";
    case Pt::Phdr: return "PHDR";
    case Pt::Tls: return "TLS";
    case Pt::Num: return "NUM";
    case Pt::L4_stack: return "L4_STACK";
    case Pt::L4_kip: return "L4_KIP";
    case Pt::L4_aux: return "L4_AUX";
    case Pt::Gnu_eh_frame: return "GNU_EH_FRAME";
    case Pt::Gnu_stack: return "GNU_STACK";
    case Pt::Gnu_relro: return "GNU_RELRO";
    default: return nullptr;
  }
}

std::string phdr_dump_line(const Elf_phdr &ph) {
  // Both buffers fit the widest line: a type takes 17 characters, and five 64-bit values with
  // separators and rights take 100.
  char type[32], rest[160];
  if (const char *n = phdr_type_name(ph.type)) snprintf(type, sizeof(type), "   [%12s]", n);
  else snprintf(type, sizeof(type), "   [%12lx]", (unsigned long)ph.type);
  snprintf(rest, sizeof(rest), " 0x%lx\t0x%lx\t0x%lx\t0x%lx\t0x%lx\t%c%c%c\n",
           (unsigned long)ph.offset, (unsigned long)ph.paddr, (unsigned long)ph.vaddr,
           (unsigned long)ph.filesz, (unsigned long)ph.memsz, (ph.flags & Pf::R) ? 'r' : '-',
           (ph.flags & Pf::W) ? 'w' : '-', (ph.flags & Pf::X) ? 'x' : '-');
  return std::string(type) + rest;
}

void Dbg::printf(unsigned bit, const char *fmt, ...) const {
  // The level is a set of bits, not a threshold: level 2 prints Loading lines and drops Info
  // lines.
  if (!(level & bit)) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// ---------------------------------------------------------------------------

Elf_view::Elf_view(Program_mem &mem, kern::Cap_idx image) : mem_(mem) {
  const void *page = mem_.attach_temporarily(image, 0, Header_page);
  if (!elf_header_valid(page, Header_page)) {
    mem_.detach_temporarily(page);
    return;
  }
  ehdr_ = static_cast<const Elf_ehdr *>(page);
  is_64_ = true;
  phnum_ = ehdr_->phnum;
  // An image without program headers stays valid; phtab_ remains null, and phdr() never touches it
  // because no index is below 0.
  if (phnum_ == 0) return;
  uint64_t off = ehdr_->phoff, size = uint64_t(phnum_) * sizeof(Elf_phdr);
  // Subtracting instead of adding keeps a huge phoff from wrapping. Three headers take 168 bytes:
  // at offset 3928 they end exactly at 4096 and fit, at 3932 only 164 bytes remain.
  if (off <= Header_page && size <= Header_page - off) {
    phtab_ = static_cast<const uint8_t *>(page) + off;
    return;
  }
  try {
    phtab_ = static_cast<const uint8_t *>(mem_.attach_temporarily(image, off, size));
    phdrs_separate_ = true;
  } catch (...) {
    // The destructor does not run when a constructor throws, so the header page has to be released
    // here.
    mem_.detach_temporarily(page);
    ehdr_ = nullptr;
    throw;
  }
}

Elf_view::~Elf_view() {
  try {
    unmap();
  } catch (const Error &) {
    // Nothing left to undo: the mapping is gone or was never made.
  }
}

void Elf_view::unmap() {
  // A table inside the header page has no mapping of its own and goes away with ehdr_ below.
  if (phdrs_separate_) mem_.detach_temporarily(phtab_);
  phdrs_separate_ = false;
  phtab_ = nullptr;
  if (ehdr_) mem_.detach_temporarily(ehdr_);
  ehdr_ = nullptr;
}

Elf_phdr Elf_view::phdr(unsigned i) const {
  // An index out of range yields an all-zero header, whose type reads as Pt::Null.
  Elf_phdr ph{};
  if (i < phnum_) memcpy(&ph, phtab_ + size_t(i) * sizeof(Elf_phdr), sizeof(ph));
  return ph;
}

void Elf_view::check() const {
  if (!valid()) throw Error{kern::Err::Inval, "not an ELF binary"};
}

void Elf_view::dump(const Dbg &dbg) const {
  if (!valid()) return;
  dbg.printf(Dbg::Loading, "  PHDRs: type  offset\tpaddr\tvaddr\tfilesz\tmemsz\trights\n");
  for (unsigned i = 0; i < phnum_; ++i) dbg.printf(Dbg::Loading, "%s", phdr_dump_line(phdr(i)).c_str());
}

}  // namespace Ldr
