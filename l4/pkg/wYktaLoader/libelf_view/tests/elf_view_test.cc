// The ELF image view over real dataspaces: the validity rule, program header
// tables inside and beyond the header page, the header dump, and the
// program model's memory operations on the own task.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "elf_view.h"
#include "kern/caps.h"
#include "kern/mem.h"

using namespace Ldr;

namespace {

// The own task's memory operations, counting the temporary mappings that
// are still in place.
class Counting_mem : public Own_task_mem {
 public:
  const void *attach_temporarily(kern::Cap_idx ds, uint64_t offset, uint64_t size) override {
    const void *p = Own_task_mem::attach_temporarily(ds, offset, size);
    // Counted only after the base call returns, so an attach that throws does not change the
    // balance.
    ++live;
    return p;
  }
  void detach_temporarily(const void *addr) override {
    Own_task_mem::detach_temporarily(addr);
    // Likewise, a detach that throws leaves the mapping counted as live.
    --live;
  }
  int live = 0;
};

// A dataspace holding `bytes`, at least `size` bytes long.
kern::Cap_idx image_ds(const std::vector<uint8_t> &bytes, uint64_t size = 0) {
  kern::Cap_idx ds = kern::cap_alloc();
  // At least one byte is requested, because allocating an empty dataspace fails, as the last
  // allocation check in this document shows.
  uint64_t n = std::max<uint64_t>({bytes.size(), size, 1});
  EXPECT_EQ(kern::ds_alloc(ds, n), 0);
  EXPECT_EQ(kern::ds_copy_in(ds, 0, bytes.data(), bytes.size()), 0);
  return ds;
}

// An image of this build with `n` program headers at `phoff`; header i has
// type types[i] and offset 0x100 * i.
std::vector<uint8_t> image(uint64_t phoff, const std::vector<uint32_t> &types) {
  // phoff must be at least 64, or the table would overwrite the header. The 64 spare bytes mean
  // that even an image without program headers is 128 bytes long.
  std::vector<uint8_t> b(phoff + types.size() * sizeof(Elf_phdr) + 64, 0);
  Elf_ehdr eh{};
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', Ident::Class_64, Ident::Data_lsb, 1};
  memcpy(eh.ident, ident, sizeof(ident));
  eh.type = 3;
  eh.machine = Elf_machine;
  eh.phoff = phoff;
  eh.phentsize = sizeof(Elf_phdr);
  eh.phnum = uint16_t(types.size());
  memcpy(b.data(), &eh, sizeof(eh));
  for (size_t i = 0; i < types.size(); ++i) {
    Elf_phdr ph{};
    ph.type = types[i];
    // Distinct offsets let a test notice an entry read from the wrong position in the table.
    ph.offset = 0x100 * i;
    ph.flags = Pf::R;
    memcpy(b.data() + phoff + i * sizeof(ph), &ph, sizeof(ph));
  }
  return b;
}

// Each case changes a valid header in one respect and expects the same verdict from
// elf_header_valid on plain memory and from a view over a dataspace.
TEST(ElfView, ValidityRule) {
  struct Case {
    const char *what;
    std::function<void(Elf_ehdr &)> change;
    bool valid;
  } cases[] = {
      {"an image of this build", [](Elf_ehdr &) {}, true},
      {"bad magic", [](Elf_ehdr &h) { h.ident[1] = 'e'; }, false},
      {"32-bit class", [](Elf_ehdr &h) { h.ident[Ident::Class] = 1; }, false},
      {"big-endian data", [](Elf_ehdr &h) { h.ident[Ident::Data] = 2; }, false},
      {"another machine", [](Elf_ehdr &h) { h.machine = Elf_machine == 183 ? 62 : 183; }, false},
      {"program headers of another size", [](Elf_ehdr &h) { h.phentsize = 32; }, false},
      {"no program headers at all", [](Elf_ehdr &h) { h.phnum = 0; h.phentsize = 0; }, true},
  };
  for (const Case &c : cases) {
    // One header at offset 64 keeps the table inside the header page, so a valid view needs
    // exactly one mapping.
    std::vector<uint8_t> b = image(64, {Pt::Load});
    Elf_ehdr eh;
    memcpy(&eh, b.data(), sizeof(eh));
    c.change(eh);
    memcpy(b.data(), &eh, sizeof(eh));
    EXPECT_EQ(elf_header_valid(b.data(), b.size()), c.valid) << c.what;

    kern::Cap_idx ds = image_ds(b);
    // Declared outside the inner block so that the count can still be read after the view has been
    // destroyed.
    Counting_mem mem;
    {
      Elf_view v(mem, ds);
      EXPECT_EQ(v.valid(), c.valid) << c.what;
      EXPECT_EQ(v.is_64(), c.valid) << c.what;
      EXPECT_EQ(mem.live, c.valid ? 1 : 0) << c.what << ": an invalid view maps nothing";
      if (c.valid) {
        EXPECT_NO_THROW(v.check());
      } else {
        try {
          v.check();
          // Reaching this point means that check() accepted an invalid view.
          ADD_FAILURE() << c.what;
        } catch (const Error &e) {
          EXPECT_EQ(e.code, kern::Err::Inval);
          EXPECT_STREQ(e.text, "not an ELF binary");
        }
      }
    }
    // For valid cases this proves that the destructor released the header page.
    EXPECT_EQ(mem.live, 0) << c.what;
    kern::cap_free(ds);
  }
  // The buffer holds 128 bytes, but the stated length is one byte short of a header, so the length
  // test alone must reject it.
  EXPECT_FALSE(elf_header_valid(image(64, {}).data(), 63)) << "shorter than a header";
}

// The three headers take 168 bytes. The cases move that table across the end of the first page to
// pin down when a second mapping is made.
TEST(ElfView, ProgramHeaderTableInsideOrBeyondTheHeaderPage) {
  const std::vector<uint32_t> types = {Pt::Load, Pt::Dynamic, Pt::L4_aux};
  struct Case {
    uint64_t phoff;
    bool separate;
  } cases[] = {
      {64, false},                                        // right after the header
      {Header_page - 3 * sizeof(Elf_phdr), false},        // ends exactly at 4 KiB
      {Header_page - 3 * sizeof(Elf_phdr) + 4, true},     // straddles the page end, unaligned
      {3 * Header_page + 0x123, true},                    // far beyond, in another page
  };
  for (const Case &c : cases) {
    kern::Cap_idx ds = image_ds(image(c.phoff, types));
    Counting_mem mem;
    {
      Elf_view v(mem, ds);
      ASSERT_TRUE(v.valid()) << c.phoff;
      EXPECT_EQ(v.phdrs_mapped_separately(), c.separate) << c.phoff;
      // A separate table adds its mapping to that of the header page, which stays in place for
      // ehdr().
      EXPECT_EQ(mem.live, c.separate ? 2 : 1) << c.phoff;
      ASSERT_EQ(v.phnum(), 3u);
      for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(v.phdr(i).type, types[i]) << c.phoff;
        // Matching offsets at unaligned table positions show that entries are copied from the
        // right places, 56 bytes apart.
        EXPECT_EQ(v.phdr(i).offset, 0x100u * i) << c.phoff;
      }
    }
    EXPECT_EQ(mem.live, 0) << c.phoff;
    kern::cap_free(ds);
  }
}

// The header itself passes the validity rule, so the failure comes from the second attach in the
// constructor, when the header page is already mapped.
TEST(ElfView, TableBeyondTheImageFailsWithNothingMapped) {
  std::vector<uint8_t> b = image(64, {Pt::Load});
  Elf_ehdr eh;
  memcpy(&eh, b.data(), sizeof(eh));
  eh.phoff = 0x100000;  // the image is one page
  memcpy(b.data(), &eh, sizeof(eh));
  kern::Cap_idx ds = image_ds(b);
  Counting_mem mem;
  try {
    Elf_view v(mem, ds);
    ADD_FAILURE() << "the table cannot be mapped";
  } catch (const Error &e) {
    // Only the sign is checked, since the code is whatever the region manager answers.
    EXPECT_LT(e.code, 0);
    EXPECT_STREQ(e.text, "attach temporary VMA");
  }
  // No destructor ran for the half-built view, so a zero here shows that the constructor's own
  // handler detached the header page.
  EXPECT_EQ(mem.live, 0);
  kern::cap_free(ds);
}

// Several types are given as literal numbers, which pins the constants' values as well as their
// names. Types 9 and 0x6474E553 lie just past named ones and must have no name.
TEST(ElfView, HeaderDumpNamesTypes) {
  struct Case {
    uint32_t type;
    const char *name;
  } cases[] = {
      {Pt::Null, "NULL"},          {Pt::Load, "LOAD"},
      {Pt::Dynamic, "DYNAMIC"},    {Pt::Interp, "INTERP"},
      {Pt::Note, "NOTE"},          {Pt::Shlib, "SHLIB"},
      {Pt::Phdr, "PHDR"},          {Pt::Tls, "TLS"},
      {Pt::Num, "NUM"},            {0x60000012, "L4_STACK"},
      {0x60000013, "L4_KIP"},      {0x60000014, "L4_AUX"},
      {0x6474E550, "GNU_EH_FRAME"}, {0x6474E551, "GNU_STACK"},
      {0x6474E552, "GNU_RELRO"},   {9, nullptr},
      {0x6474E553, nullptr},
  };
  for (const Case &c : cases) {
    const char *n = phdr_type_name(c.type);
    if (c.name) EXPECT_STREQ(n, c.name) << std::hex << c.type;
    else EXPECT_EQ(n, nullptr) << std::hex << c.type;
  }

  // The virtual address 0x13000 and the physical address 0x13008 differ on purpose: the dump
  // prints the physical one first, the reverse of the struct's order.
  Elf_phdr ph{Pt::L4_aux, Pf::R | Pf::X, 0x3000, 0x13000, 0x13008, 0x58, 0x60, 8};
  EXPECT_EQ(phdr_dump_line(ph), "   [      L4_AUX] 0x3000\t0x13008\t0x13000\t0x58\t0x60\tr-x\n");
  // An unnamed type appears in hexadecimal without a prefix, padded to the same 12 columns as a
  // name.
  ph.type = 9;
  ph.flags = Pf::W;
  EXPECT_EQ(phdr_dump_line(ph), "   [           9] 0x3000\t0x13008\t0x13000\t0x58\t0x60\t-w-\n");
}

// ---------------------------------------------------------------------------
// Memory operations on the own task
// ---------------------------------------------------------------------------

template <typename F>
Error error_of(F f) {
  try {
    f();
  } catch (const Error &e) {
    return e;
  }
  // Code 0 with a null text stands for "nothing was thrown", so the callers' checks for a code and
  // a text then fail.
  return Error{0, nullptr};
}

TEST(ProgramMem, OperationsOnTheOwnTask) {
  Own_task_mem mem;
  std::vector<uint8_t> pattern(3 * 4096);
  // Values repeat only after 256 bytes, so data that lands a few bytes off fails the comparisons
  // below.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + 1);
  kern::Cap_idx src = image_ds(pattern);

  // Temporary mappings: whole pages, the address of the range's first byte.
  const auto *p = static_cast<const uint8_t *>(mem.attach_temporarily(src, 4097, 10));
  // Offset 4097 is byte 1 of the second page, and the returned address keeps that position within
  // the page.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 0xFFF, 1u);
  EXPECT_EQ(memcmp(p, pattern.data() + 4097, 10), 0);
  // An address inside the mapped page serves as well as the one returned, because detaching rounds
  // down to the page.
  mem.detach_temporarily(p + 5);
  // The second detach must find nothing, which proves that the first one removed the mapping.
  Error e = error_of([&] { mem.detach_temporarily(p); });
  EXPECT_EQ(e.code, kern::Err::Noent);
  EXPECT_STREQ(e.text, "detach temporary VMA");

  // A writable segment, filled by copy-in from the image.
  kern::Cap_idx seg = mem.alloc_writable_segment(5000);
  // 5000 bytes are rounded up to two whole pages.
  EXPECT_EQ(kern::ds_size(seg), 8192);
  // Neither offset is page-aligned: the source range starts 904 bytes into its second page and the
  // target at byte 10.
  mem.copy_in(seg, 10, src, 5000, 100);
  const auto *q = static_cast<const uint8_t *>(mem.attach_temporarily(seg, 0, 4096));
  EXPECT_EQ(memcmp(q + 10, pattern.data() + 5000, 100), 0);
  mem.detach_temporarily(q);
  // The copy would end at 8290, beyond the 8192 bytes of the segment.
  e = error_of([&] { mem.copy_in(seg, 8190, src, 0, 100); });
  EXPECT_EQ(e.code, kern::Err::Range);
  EXPECT_STREQ(e.text, "Ned program launch: copy failed");
  e = error_of([&] { mem.alloc_writable_segment(0); });
  EXPECT_EQ(e.code, kern::Err::Inval);
  EXPECT_STREQ(e.text, "allocate writable program segment");

  // Placing segments into a reserved range of the task.
  void *area = nullptr;
  // The alignment argument 16 is checked as a power of two: the low 16 address bits must be clear.
  ASSERT_EQ(mem.reserve_in_task(&area, 1 << 16, kern::Rm_flags::Search, 16), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(area) & 0xFFFF, 0u);
  void *want = static_cast<uint8_t *>(area) + 0x2000;
  // Without the Search flag the mapping is expected exactly at the requested address inside the
  // reserved area.
  void *at = mem.attach_into_task(want, 4096, kern::Rm_flags::R, src, 4096, "attaching ELF segment");
  EXPECT_EQ(at, want);
  EXPECT_EQ(memcmp(at, pattern.data() + 4096, 4096), 0);
  kern::Cap_idx ro = kern::cap_alloc();
  // The second capability names the same dataspace with the read right only, so a writable attach
  // must be refused although the address range is free.
  kern::cap_copy(ro, src, kern::Rights::R);
  e = error_of([&] {
    mem.attach_into_task(static_cast<uint8_t *>(area) + 0x8000, 4096, kern::Rm_flags::RW, ro, 0,
                         "attaching stack segment");
  });
  EXPECT_EQ(e.code, kern::Err::Access) << "writing needs the write right";
  EXPECT_STREQ(e.text, "attaching stack segment");
  // The attach at 0x8000 failed, so this is the only mapping left to remove before the area and
  // the capabilities are given back.
  kern::rm_detach(at);
  kern::rm_free_area(area);
  kern::cap_free(ro);
  kern::cap_free(seg);
  kern::cap_free(src);
}

}  // namespace
