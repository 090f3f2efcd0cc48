// The manifest scan: the records of one L4_AUX segment, and whole images
// through the ELF header check.
#include <gtest/gtest.h>

#include "manifest.h"
#include "server.h"
#include "ta_image_builder.h"
#include "test_support.h"

using namespace kta_test;

namespace {

constexpr TEE_UUID Ta_a = {0xA0A0A0A0, 0xA1A1, 0xA2A2, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr TEE_UUID Ta_b = {0xB0B0B0B0, 0xB1B1, 0xB2B2, {8, 7, 6, 5, 4, 3, 2, 1}};

// Version 2 is the one whose cap_mask is read back. The nonzero mask and RPMB size make a lost
// field show up in the byte comparisons below.
Ta_cfg v2(const TEE_UUID &u, uint32_t mask) {
  Ta_cfg c = manifest(u, 2);
  c.cap_mask = mask;
  c.rpmb_size = 0x2000;
  return c;
}

TEST(Manifest, RecordsOfOneSegment) {
  Ta_cfg other = manifest(Ta_b, 7);
  other.cap_mask = 0xFFF;  // beyond the 80 bytes of another version
  Ta_cfg two = v2(Ta_a, 0x203);
  Ta_cfg zero{};
  // What must come back from `other`: the same manifest with mask 0. Its record is built with 88
  // bytes, so the mask is there to be read; it has to be dropped because of the version, not
  // because the record ends early.
  Ta_cfg other_read = other;
  other_read.cap_mask = 0;

  // `seg` holds the raw bytes of one segment, `want` the manifest left after the whole walk. A
  // record's length counts its 16-byte header, so 40 is 16 plus 24 bytes of payload, and 16 is a
  // bare header. The cut cases stay just under the limits: 84 of 88 bytes for version 2, 79 of 80
  // for another version.
  struct Case {
    const char *what;
    std::vector<uint8_t> seg;
    Ta_cfg want;
  } cases[] = {
      {"version 2: 88 bytes with cap_mask", manifest_record(two), two},
      {"another version: 80 bytes, cap_mask 0", cfg_record(other, 88), other_read},
      {"the second record wins", concat({manifest_record(two), manifest_record(other)}), other_read},
      {"a record after the end record is not read",
       concat({manifest_record(two), aux_record(0, 16), manifest_record(other)}), two},
      {"a record of length 0 ends the walk",
       concat({manifest_record(two), aux_record(0x42, 0, 8), manifest_record(other)}), two},
      {"other records are skipped by their length",
       concat({aux_record(0x42, 40, 24), manifest_record(two)}), two},
      {"version 2 cut short of 88 bytes: cleared", cfg_record(two, 84), zero},
      {"another version cut short of 80 bytes: cleared", cfg_record(other, 79), zero},
      {"a cut record clears an earlier one", concat({manifest_record(two), cfg_record(two, 40)}), zero},
      {"no record at all", aux_record(0x42, 16), zero},
      {"a header of fewer than 16 bytes", std::vector<uint8_t>(15, 0xE0), zero},
      {"a length beyond the segment ends the walk", concat({aux_record(0x42, 4096, 8), manifest_record(two)}), zero},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts zeroed, so a walk that finds no manifest is expected to leave it equal to `zero`.
    Ta_cfg got{};
    KtaLoader::scan_aux_records(c.seg.data(), c.seg.size(), got);
    EXPECT_EQ(memcmp(&got, &c.want, sizeof(got)), 0);
  }
}

TEST(Manifest, WholeImages) {
  Ldr::Own_task_mem mem;
  Ta_cfg a = v2(Ta_a, 0x10), b = manifest(Ta_b, 1);
  Ta_cfg zero{};
  Elf_options far_table;
  // 12296 bytes into the file, so the table starts 8 bytes into the fourth page and a reader that
  // looks only at the first page finds no headers.
  far_table.phoff = 3 * 4096 + 8;

  struct Case {
    const char *what;
    std::vector<uint8_t> image;
    Ta_cfg want;
  } cases[] = {
      {"one L4_AUX header", make_image({manifest_record(a)}), a},
      {"a later header wins", make_image({manifest_record(a), manifest_record(b)}), b},
      {"an empty header is not read", make_image({manifest_record(a), {}}), a},
      {"no L4_AUX header", make_image({}), zero},
      {"program headers beyond the first page", make_image({manifest_record(b)}, far_table), b},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kern::Cap_idx ds = kern::test::bytes_ds(c.image);
    Ta_cfg got = KtaLoader::read_manifest(mem, ds);
    EXPECT_EQ(memcmp(&got, &c.want, sizeof(got)), 0);
    kern::cap_free(ds);
  }
}

TEST(Manifest, ImagesOfAnotherKindAreRefused) {
  Ldr::Own_task_mem mem;
  Ta_cfg a = manifest(Ta_a);
  Elf_options c32, msb, other_machine;
  c32.elf_class = 1;
  msb.data = 2;
  // The loader accepts the machine it is built for, so the wrong one must be picked per build: 62
  // (x86-64) when that is 183 (AArch64), otherwise 183.
  other_machine.machine = Ldr::Elf_machine == 183 ? 62 : 183;
  std::vector<uint8_t> no_magic = make_image({manifest_record(a)});
  no_magic[1] = 'X';
  // Each image breaks one property of an otherwise accepted one, except the last: 100 zero bytes
  // are longer than the 64-byte ELF header, so its content is refused and not its size.
  for (const auto &img : {make_image({manifest_record(a)}, c32), make_image({manifest_record(a)}, msb),
                          make_image({manifest_record(a)}, other_machine), no_magic,
                          std::vector<uint8_t>(100, 0)}) {
    kern::Cap_idx ds = kern::test::bytes_ds(img);
    try {
      KtaLoader::read_manifest(mem, ds);
      // Reached only when nothing was thrown. ADD_FAILURE does not leave the loop, so the
      // remaining images are still tried and the dataspace is freed below.
      ADD_FAILURE() << "accepted";
    } catch (const KtaLoader::Runtime_error &e) {
      EXPECT_EQ(e.code, -22);
      EXPECT_STREQ(e.text, "not an ELF binary");
    }
    kern::cap_free(ds);
  }
  // A segment that runs past the image cannot be mapped: the launch fails.
  std::vector<uint8_t> img = make_image({manifest_record(a)});
  Ldr::Elf_phdr ph;
  // 64 skips the ELF header and one sizeof(ph) the first program header, so the second one is
  // patched. It is copied out and back because a byte vector promises no alignment for the struct.
  memcpy(&ph, img.data() + 64 + sizeof(ph), sizeof(ph));
  // 1 GiB, far past the end of the image. The ELF header stays valid, so the refusal has to come
  // from the segment and not from the header check.
  ph.offset = 1ull << 30;
  memcpy(img.data() + 64 + sizeof(ph), &ph, sizeof(ph));
  kern::Cap_idx ds = kern::test::bytes_ds(img);
  EXPECT_THROW(KtaLoader::read_manifest(mem, ds), KtaLoader::Runtime_error);
  kern::cap_free(ds);
}

}  // namespace
