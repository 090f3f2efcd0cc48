// The ELF image view: what the loader and the platform runtime look at in a
// program image before they load it.
//
// A view is made over an image dataspace and the memory operations of a
// program model (program_mem.h). It maps the image's first 4 KiB read-only
// (the ELF header) and the program header table: inside that page when the
// table ends within it, else the table's own range separately. The view is
// valid when the header is that of an image of this build:
//   magic 0x7F 'E' 'L' 'F', class 2 (64-bit), data 1 (little-endian), the
//   build's machine (Elf_machine), and program headers of the 64-bit size.
// An invalid view maps nothing; the launch refuses it as "not an ELF binary".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kern/types.h"
#include "program_mem.h"

namespace Ldr {

// The machine an image of this build is for: the host's on a host build,
// AArch64 (183) on a target build.
#if defined(__aarch64__)
constexpr uint16_t Elf_machine = 183;
#elif defined(__x86_64__)
constexpr uint16_t Elf_machine = 62;
#else
#error "no ELF machine for this build"
#endif

// ELF header, 64 bytes:
//   +0  ident[16]: 7F 'E' 'L' 'F', class, data, version, ...
//   +16 u16 type      +18 u16 machine   +20 u32 version
//   +24 u64 entry     +32 u64 phoff     +40 u64 shoff
//   +48 u32 flags     +52 u16 ehsize    +54 u16 phentsize
//   +56 u16 phnum     +58 u16 shentsize +60 u16 shnum  +62 u16 shstrndx
struct Elf_ehdr {
  uint8_t ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t entry;
  uint64_t phoff;
  uint64_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};
static_assert(sizeof(Elf_ehdr) == 64);
static_assert(offsetof(Elf_ehdr, machine) == 18);
static_assert(offsetof(Elf_ehdr, phoff) == 32);
static_assert(offsetof(Elf_ehdr, shoff) == 40);
static_assert(offsetof(Elf_ehdr, phentsize) == 54);
static_assert(offsetof(Elf_ehdr, phnum) == 56);
static_assert(offsetof(Elf_ehdr, shstrndx) == 62);

namespace Ident {
constexpr unsigned Class = 4;
constexpr unsigned Data = 5;
constexpr uint8_t Class_64 = 2;
constexpr uint8_t Data_lsb = 1;
}  // namespace Ident

// Program header, 56 bytes:
//   +0 u32 type  +4 u32 flags  +8 u64 offset  +16 u64 vaddr  +24 u64 paddr
//   +32 u64 filesz  +40 u64 memsz  +48 u64 align
struct Elf_phdr {
  uint32_t type;
  uint32_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t paddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};
static_assert(sizeof(Elf_phdr) == 56);
static_assert(offsetof(Elf_phdr, offset) == 8);
static_assert(offsetof(Elf_phdr, filesz) == 32);

// Program header types the loader names.
namespace Pt {
constexpr uint32_t Null = 0;
constexpr uint32_t Load = 1;
constexpr uint32_t Dynamic = 2;
constexpr uint32_t Interp = 3;
constexpr uint32_t Note = 4;
constexpr uint32_t Shlib = 5;
constexpr uint32_t Phdr = 6;
constexpr uint32_t Tls = 7;
constexpr uint32_t Num = 8;
constexpr uint32_t L4_stack = 0x60000012;
constexpr uint32_t L4_kip = 0x60000013;
constexpr uint32_t L4_aux = 0x60000014;  // the auxiliary records, among them the TA manifest
constexpr uint32_t Gnu_eh_frame = 0x6474E550;
constexpr uint32_t Gnu_stack = 0x6474E551;
constexpr uint32_t Gnu_relro = 0x6474E552;
}  // namespace Pt

// Program header flags.
namespace Pf {
constexpr uint32_t X = 1;
constexpr uint32_t W = 2;
constexpr uint32_t R = 4;
}  // namespace Pf

constexpr uint64_t Header_page = 4096;

// The validity rule over the first `len` bytes of an image.
bool elf_header_valid(const void *hdr, size_t len);

// The name of a program header type in the header dump, or null for a type
// that is printed as a number.
const char *phdr_type_name(uint32_t type);

// One line of the header dump: the type ("   [%12s]", or "   [%12lx]" for
// an unnamed type), then " 0x%lx\t0x%lx\t0x%lx\t0x%lx\t0x%lx\t%c%c%c\n"
// with offset, paddr, vaddr, filesz, memsz and the rights.
std::string phdr_dump_line(const Elf_phdr &ph);

// The loader's debug facility: a line appears when the level has its bit.
struct Dbg {
  static constexpr unsigned Info = 1;
  static constexpr unsigned Loading = 2;
  unsigned level = 0;
  void printf(unsigned bit, const char *fmt, ...) const __attribute__((format(printf, 3, 4)));
};

class Elf_view {
 public:
  // Maps what the view needs of `image` through `mem`. A mapping that fails
  // raises Ldr::Error (nothing stays mapped); an image that breaks the
  // validity rule gives an invalid view.
  Elf_view(Program_mem &mem, kern::Cap_idx image);
  ~Elf_view();
  Elf_view(const Elf_view &) = delete;
  Elf_view &operator=(const Elf_view &) = delete;

  bool valid() const { return ehdr_ != nullptr; }
  bool is_64() const { return is_64_; }
  // Raises Ldr::Error -22 "not an ELF binary" unless the view is valid.
  void check() const;

  // Valid views only.
  const Elf_ehdr &ehdr() const { return *ehdr_; }
  unsigned phnum() const { return phnum_; }
  // A copy of program header i (the table need not be aligned in the file).
  Elf_phdr phdr(unsigned i) const;
  // True when the program header table had to be mapped on its own.
  bool phdrs_mapped_separately() const { return phdrs_separate_; }

  // "  PHDRs: type  offset\tpaddr\tvaddr\tfilesz\tmemsz\trights\n" and one
  // line per header, at debug level Loading.
  void dump(const Dbg &dbg) const;

 private:
  void unmap();

  Program_mem &mem_;
  const Elf_ehdr *ehdr_ = nullptr;
  const uint8_t *phtab_ = nullptr;
  unsigned phnum_ = 0;
  bool phdrs_separate_ = false;
  bool is_64_ = false;
};

}  // namespace Ldr
