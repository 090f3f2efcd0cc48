// The secure IOMMU client's own rules, in process: the port rows and their
// settings, the address of a range in a region, and a client whose session
// cannot be set up (the kernel's in-process fake refuses the connection).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "fake_sys.h"
#include "m4u_sec.h"
#include "m4u_sec_internal.h"

namespace {

using fwk::test::Fake_sys;

uint32_t row_word(const uint8_t *a, uint32_t row) {
  uint32_t w;
  memcpy(&w, a + 24 + 4 * row, 4);
  return w;
}

TEST(M4uPorts, TheTableFollowsTheLarbStarts) {
  const m4u_port_row *t = m4u_port_table();
  EXPECT_STREQ(t[0].name, "L0_DISP_POSTMASK0");
  EXPECT_STREQ(t[6].name, "L1_DISP_RDMA0");
  EXPECT_STREQ(t[115].name, "L16_CAM_IMGO_R1_A");
  EXPECT_STREQ(t[181].name, "UNKNOWN");
  EXPECT_EQ(t[181].id, 0u);
  for (uint32_t larb = 0; larb < M4U_LARBS; ++larb) {
    if (m4u_larb_start[larb] == M4U_NO_ROWS) continue;
    const m4u_port_row &r = t[m4u_larb_start[larb]];
    EXPECT_EQ((r.id >> 4) & 0x3F, larb) << r.name;
    EXPECT_EQ((r.id >> 10) & 0xFF, 0u) << r.name;
    char prefix[8];
    snprintf(prefix, sizeof prefix, "L%u_", larb);
    EXPECT_EQ(strncmp(r.name, prefix, strlen(prefix)), 0) << r.name;
  }
}

TEST(M4uPorts, SettingsOfAPortRow) {
  Fake_sys fake;
  struct Case {
    uint32_t port, flag, kind, b;
    int rc;
    int row;         // the row written, -1 none
    uint32_t word;   // its low 18 bits
    const char *log;
  } cases[] = {
      {34, 1, 0, 9, 0, 6, 0x2293, nullptr},                                 // larb 1, port 2
      {34, 0, 1, 0x1F, 0, 6, 0x22F5, nullptr},                              // b keeps 4 bits
      {(3u << 5) | 0, 1, 0, 9, -1, -1, 0, "invalid port:96, idx:737"},      // larb 3 has no rows
      {(0u << 5) | 5, 1, 0, 9, -1, -1, 0, "invalid port:5, idx:737"},       // row 5 is larb 1's
      {(23u << 5) | 1, 1, 0, 9, -1, -1, 0, "invalid port:737, idx:181"},    // past the last row
      {(24u << 5) | 0, 1, 0, 9, -1, -1, 0, "invalid port:768, idx:737"},    // no larb 24
  };
  for (const Case &c : cases) {
    uint8_t a[M4U_BUF_SIZE];
    memset(a, 0, sizeof a);
    if (c.row >= 0) memset(a + 24 + 4 * c.row, 0xFF, 4);  // the upper bits stay
    EXPECT_EQ(m4u_set_port_info_ext(a, 0x55, c.port, c.flag, c.kind, c.b), c.rc) << c.port;
    if (c.row >= 0) {
      EXPECT_EQ(row_word(a, uint32_t(c.row)), 0xFFFC0000u | c.word) << c.port;
      uint32_t v;
      memcpy(&v, a + 16, 4);
      EXPECT_EQ(v, 0x55u);
    } else {
      uint8_t zero[M4U_BUF_SIZE] = {};
      EXPECT_EQ(memcmp(a, zero, sizeof a), 0) << "nothing written for port " << c.port;
      EXPECT_TRUE(fake.logged(c.log)) << c.log;
    }
  }
}

TEST(M4uRegions, TheAddressOfARangeInsideItsRegion) {
  Fake_sys fake;
  const uint64_t row[4] = {0, 0x237000000ull, 0x1000000, 0x40000000};
  m4u_region_set(1, row);
  struct Case {
    uint64_t pa, size;
    uint32_t mva;
  } cases[] = {
      {0x237000000ull, 0x1000, 0x40000000},
      {0x237300000ull, 0x200000, 0x40300000},
      {0x237FFF000ull, 0x1000, 0x40FFF000},      // ends at the region's end
      {0x237FFF000ull, 0x1001, 0},               // one byte past it
      {0x236FFF000ull, 0x1000, 0},               // below it
      {0x237000000ull, ~uint64_t(0) - 0x100, 0},  // the sum would wrap
  };
  for (const Case &c : cases) EXPECT_EQ(_get_sec_mva(c.pa, c.size, 1), c.mva) << std::hex << c.pa << " " << c.size;
  EXPECT_EQ(_get_sec_mva(0x237000000ull, 0x1000, 4), 0u);  // no such region
  EXPECT_TRUE(fake.logged("_get_sec_mva failed, iommu_sec_id:1"));
}

TEST(M4uSession, WithoutAServiceEveryCommandAnswersMinusOne) {
  Fake_sys fake;
  fake.connect_results[M4U_SEC_PORT] = -2;
  fake.connect_results["com.halvorn.velquin.srv.sys"] = -2;
  uint32_t mva = 0x1234;
  EXPECT_EQ(m4u_alloc_mva_sec(0, 1, 0x237300000ull, 0x1000, &mva), -1);
  EXPECT_EQ(mva, 0u);
  EXPECT_EQ(m4u_config_port_sec(0, 34, 0, 0), -1);
  EXPECT_EQ(m4u_map_nonsec_buf(0, 9, 0x80000000, 0x1000), -1);
  EXPECT_EQ(m4u_alloc_mva_sec(0, 1, 0, 0, nullptr), -1);
  EXPECT_TRUE(fake.logged("M4U USER err:m4u_alloc_mva_sec"));
  // The no-IPC allocation answers the failed query; an id past 3 is refused first.
  EXPECT_EQ(m4u_alloc_mva_sec_noipc(4, 1, 0, 0x1000, &mva), 0);
  EXPECT_TRUE(fake.logged("invalid iommu_sec_id:4"));
  EXPECT_EQ(m4u_alloc_mva_sec_noipc(0, 1, 0x237300000ull, 0x1000, &mva), -1);
  EXPECT_EQ(mva, 0u);
  EXPECT_EQ(fake.count("send_msg"), 0);
  EXPECT_TRUE(fake.logged("create session fail"));
}

}  // namespace
