// The manifest program header of TA images: a small synthetic shared object
// with a dynamic symbol table, changed one way per case.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "elf_view.h"
#include "ta_cfg.h"
#include "ta_image.h"

using namespace Ldr;

namespace {

// File layout of the synthetic image (one LOAD segment over the whole file,
// loaded at Vbase):
//   0x000 ELF header    0x040 program headers (LOAD, DYNAMIC)
//   0x200 .dynstr       0x240 .dynsym (null, "other", "_ta_cfg")
//   0x300 the record    0x400 section headers (null, .dynsym, .dynstr)
constexpr uint64_t Vbase = 0x10000;
constexpr uint64_t Str_off = 0x200, Sym_off = 0x240, Rec_off = 0x300, Sh_off = 0x400;
// sizeof(Strings) is 15: the literal's own NUL ends "_ta_cfg" in the table.
constexpr char Strings[] = "\0other\0_ta_cfg";  // "other" at 1, "_ta_cfg" at 7

// Copied raw into the image, so the members keep the order and widths of an ELF64 symbol: 4 + 1 +
// 1 + 2 + 8 + 8 = 24 bytes, without padding.
struct Sym {
  uint32_t name;
  uint8_t info, other;
  uint16_t shndx;
  uint64_t value, size;
};
// An ELF64 section header, 64 bytes; three of them end the file at 0x400 + 0xC0 = 0x4C0.
struct Shdr {
  uint32_t name, type;
  uint64_t flags, addr, offset, size;
  uint32_t link, info;
  uint64_t addralign, entsize;
};

// The default state is an image that must be accepted. A case edits these members before bytes()
// lays them out; later edits do not reach the vector.
struct Synthetic {
  Elf_ehdr eh{};
  Elf_phdr ph[2]{};
  Sym syms[3]{};
  Ta_cfg cfg{};
  Shdr sh[3]{};

  Synthetic() {
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', Ident::Class_64, Ident::Data_lsb, 1};
    memcpy(eh.ident, ident, sizeof(ident));
    eh.type = 3;
    eh.machine = Elf_machine;
    eh.phoff = 0x40;
    eh.phentsize = sizeof(Elf_phdr);
    eh.phnum = 2;
    eh.shoff = Sh_off;
    eh.shentsize = sizeof(Shdr);
    eh.shnum = 3;
    // File offset n lies at Vbase + n, so the record at 0x300 has the address 0x10300. The segment
    // ends at 0x400, before the section headers.
    ph[0] = {Pt::Load, Pf::R | Pf::W, 0, Vbase, Vbase, Sh_off, Sh_off, 0x1000};
    ph[1] = {Pt::Dynamic, Pf::R, 0x100, Vbase + 0x100, Vbase + 0x100, 0x10, 0x10, 8};
    // A nonzero shndx marks the symbol as defined; info 0x11 is a global data object.
    syms[1] = {1, 0x11, 0, 1, Vbase + 0x100, 8};
    syms[2] = {7, 0x11, 0, 1, Vbase + Rec_off, sizeof(Ta_cfg)};
    cfg.type = Ta_cfg_record_type;
    cfg.length = Ta_cfg_size;
    cfg.cfg_version = 1;
    cfg.uuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
    // Type 11 is SHT_DYNSYM; its link, 2, is the index of the string table that resolves the
    // symbol names.
    sh[1] = {0, 11, 2, Vbase + Sym_off, Sym_off, sizeof(syms), 2, 1, 8, sizeof(Sym)};
    sh[2] = {0, 3, 2, Vbase + Str_off, Str_off, sizeof(Strings), 0, 0, 1, 0};
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(Sh_off + sizeof(sh), 0);
    memcpy(b.data(), &eh, sizeof(eh));
    memcpy(b.data() + 0x40, ph, sizeof(ph));
    memcpy(b.data() + Str_off, Strings, sizeof(Strings));
    memcpy(b.data() + Sym_off, syms, sizeof(syms));
    memcpy(b.data() + Rec_off, &cfg, sizeof(cfg));
    memcpy(b.data() + Sh_off, sh, sizeof(sh));
    return b;
  }
};

// Takes phoff from the bytes, so it follows a table that has moved; the caller keeps i below
// phnum.
Elf_phdr phdr_at(const std::vector<uint8_t> &b, unsigned i) {
  Elf_ehdr eh;
  memcpy(&eh, b.data(), sizeof(eh));
  Elf_phdr ph;
  memcpy(&ph, b.data() + eh.phoff + i * sizeof(ph), sizeof(ph));
  return ph;
}

TEST(TaImage, ManifestHeaderCoversTheRecord) {
  struct Case {
    const char *what;
    std::function<void(Synthetic &)> change;
    uint64_t length;  // of the header; 0: the image is refused
  } cases[] = {
      {"record of version 1", [](Synthetic &) {}, Ta_cfg_size},
      {"record of version 2",
       [](Synthetic &s) {
         // Version and length must change together: the next two cases change one alone and are
         // refused.
         s.cfg.cfg_version = Ta_cfg_version_ext;
         s.cfg.length = Ta_cfg_size_ext;
       },
       Ta_cfg_size_ext},
      {"version 2 with the short length",
       [](Synthetic &s) { s.cfg.cfg_version = Ta_cfg_version_ext; }, 0},
      {"version 1 with the long length", [](Synthetic &s) { s.cfg.length = Ta_cfg_size_ext; }, 0},
      {"record of another type", [](Synthetic &s) { s.cfg.type = 0xE1; }, 0},
      {"symbol smaller than a record", [](Synthetic &s) { s.syms[2].size = 40; }, 0},
      {"symbol only referenced", [](Synthetic &s) { s.syms[2].shndx = 0; }, 0},
      {"no such symbol", [](Synthetic &s) { s.syms[2].name = 1; s.syms[1].name = 2; }, 0},
      {"symbol outside every loaded segment", [](Synthetic &s) { s.syms[2].value = 0x900000; }, 0},
      {"symbol in memory but not in the file",
       [](Synthetic &s) {
         // The file part now ends at 0x308, 8 bytes into the record, while memsz still covers all
         // of it.
         s.ph[0].filesz = Rec_off + 8;
       },
       0},
      {"no section headers", [](Synthetic &s) { s.eh.shnum = 0; }, 0},
      {"another machine", [](Synthetic &s) { s.eh.machine = Elf_machine == 183 ? 62 : 183; }, 0},
  };
  for (const Case &c : cases) {
    Synthetic s;
    // In "no such symbol" the name offsets 1 and 2 read "other" and "ther", so no entry matches
    // "_ta_cfg".
    c.change(s);
    std::vector<uint8_t> b = s.bytes(), before = b;
    std::string err = ta_image_add_manifest(b);
    if (c.length == 0) {
      EXPECT_FALSE(err.empty()) << c.what;
      EXPECT_EQ(b, before) << c.what << ": a refused image stays as it was";
      continue;
    }
    ASSERT_EQ(err, "") << c.what;
    Elf_ehdr eh;
    memcpy(&eh, b.data(), sizeof(eh));
    ASSERT_EQ(eh.phnum, 3) << c.what;
    EXPECT_EQ(eh.phoff % 8, 0u);
    EXPECT_GE(eh.phoff, before.size()) << "the longer table follows the old file";
    // phoff starts at byte 32 of an ELF64 header, so the bytes before it must not change.
    EXPECT_EQ(memcmp(b.data(), before.data(), 32), 0) << "the rest of the header is kept";
    EXPECT_EQ(memcmp(b.data() + sizeof(eh), before.data() + sizeof(eh), before.size() - sizeof(eh)), 0)
        << c.what << ": the old bytes are untouched";
    for (unsigned i = 0; i < 2; ++i) EXPECT_EQ(phdr_at(b, i).type, s.ph[i].type) << c.what;
    Elf_phdr aux = phdr_at(b, 2);
    EXPECT_EQ(aux.type, Pt::L4_aux);
    EXPECT_EQ(aux.offset, Rec_off);
    EXPECT_EQ(aux.vaddr, Vbase + Rec_off);
    EXPECT_EQ(aux.filesz, c.length) << c.what;
    EXPECT_EQ(aux.flags, Pf::R);

    // A second run rewrites the header in place.
    std::vector<uint8_t> again = b;
    // Equality with b also rules out a fourth header or a second appended table.
    EXPECT_EQ(ta_image_add_manifest(again), "");
    EXPECT_EQ(again, b) << c.what;
  }
  // Longer than an ELF header and right in its first byte, 0x7F, so the refusal must come from
  // what follows.
  std::vector<uint8_t> junk(200, 0x7F);
  EXPECT_FALSE(ta_image_add_manifest(junk).empty());
}

}  // namespace
