// A client's buffers: the page range of an address and length, and
// map_user_buffer against a real TA process (test_kta started by the test
// as its loader) through the TA's "ta_service" and Usermap_dataspace.
#include <gtest/gtest.h>

#include "kta_control.h"
#include "sst_env.h"
#include "sst_storage_client.h"
#include "ta_host.h"
#include "test_kta_cmds.h"
#include "test_support.h"

using namespace ssttest;

namespace {

TEST(SstUsermap, PageRangeOfABuffer) {
  struct Case {
    uint64_t addr, len;
    bool ok;
    uint64_t offset, size;
  } cases[] = {
      {0x1FFA, 10, true, 0x1000, 0x2000},  // two pages
      {0x1000, 0x1000, true, 0x1000, 0x1000},
      {0x1000, 0x1001, true, 0x1000, 0x2000},
      {0x1FFF, 1, true, 0x1000, 0x1000},
      {0x1234, 0, false, 0, 0},
      {0xFFFFFFFFFFFFD000, 0x1000, true, 0xFFFFFFFFFFFFD000, 0x1000},
      {0xFFFFFFFFFFFFF000, 1, false, 0, 0},  // the last page's end wraps to 0
      {~0ull - 9, 11, false, 0, 0},          // the range itself wraps
      {0x1000, ~0ull, false, 0, 0},
  };
  for (const Case &c : cases) {
    uint64_t off = 0, size = 0;
    EXPECT_EQ(user_range(c.addr, c.len, &off, &size), c.ok) << std::hex << c.addr << "+" << c.len;
    if (!c.ok) continue;
    EXPECT_EQ(off, c.offset) << std::hex << c.addr << "+" << c.len;
    EXPECT_EQ(size, c.size) << std::hex << c.addr << "+" << c.len;
  }
}

constexpr uint32_t Vout = 2, Mout = 6;

// The address of test_kta's shared pages (Test_kta_share_size bytes).
uint64_t share_address(Ta_test::Ta_host &ta, Ta_test::Buffer &b) {
  b.hdr().paramTypes = Vout;
  EXPECT_EQ(ta.invoke(0, Test_kta_cmd::Share).label, 0);
  Kta_param p;
  memcpy(&p, b.base, sizeof(p));
  return p.value.a | uint64_t(p.value.b) << 32;
}

TEST(SstUsermap, MapsATasPagesThroughItsServiceGate) {
  Ta_test::Ta_host ta("test_kta", Ta_test::Test_kta_uuid);
  Ta_test::Buffer b;
  ASSERT_EQ(ta.get_shm(b).label, 0);
  const uint64_t share = share_address(ta, b);
  ASSERT_EQ(share & 0xFFF, 0u);

  // A client holding the TA's service gate, as a registration leaves it.
  kern::Cap_idx svc = kern::cap_alloc(), rcv = kern::cap_alloc();
  ASSERT_TRUE(kern::cap_copy(svc, ta.ta_service(), kern::Rights::RW));
  sst_storage_client c(Ta_test::Test_kta_uuid, 1, svc, rcv);

  // 10 bytes across the boundary of the shared pages' two pages: both pages
  // come, so the bytes before and after the buffer are there too.
  void *p = nullptr;
  ASSERT_EQ(map_user_buffer(c, &p, share + 0xFFA, 10, 0x3), 0);
  auto *bytes = static_cast<uint8_t *>(p);
  for (int i = -0xFFA; i < 0x1006; i += 0x101) EXPECT_EQ(bytes[i], test_kta_share_byte(uint32_t(0xFFA + i))) << i;
  EXPECT_EQ(bytes[0x1005], test_kta_share_byte(0x1FFF));
  for (int i = 0; i < 10; ++i) bytes[i] = uint8_t(0xE0 + i);
  ASSERT_EQ(unmap_user_buffer(c, bytes + 9), 0);

  // The TA sees what was written through the mapping.
  const uint32_t n = 0x1004;
  b.hdr().paramTypes = Mout;
  b.hdr().params[0].memref.offset = Kta_buffer_data_offset;
  b.hdr().params[0].memref.size = n;
  ASSERT_EQ(ta.invoke(0, Test_kta_cmd::Read_share).label, 0);
  ASSERT_EQ(b.result(), 0u);
  const uint8_t *seen = b.base + Kta_buffer_data_offset;
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t want = i >= 0xFFA && i < 0x1004 ? uint8_t(0xE0 + i - 0xFFA) : test_kta_share_byte(i);
    if (seen[i] != want) {
      ADD_FAILURE() << "byte " << i;
      break;
    }
  }

  // Access 1 maps for reading; access 0 means 0x83, which writes.
  ASSERT_EQ(map_user_buffer(c, &p, share, 16, 0x1), 0);
  EXPECT_EQ(static_cast<uint8_t *>(p)[1], test_kta_share_byte(1));
  EXPECT_EQ(unmap_user_buffer(c, p), 0);
  ASSERT_EQ(map_user_buffer(c, &p, share + 1, 1, 0), 0);
  *static_cast<uint8_t *>(p) = 0x77;
  EXPECT_EQ(unmap_user_buffer(c, p), 0);
  b.hdr().params[0].memref.size = 16;
  ASSERT_EQ(ta.invoke(0, Test_kta_cmd::Read_share).label, 0);
  EXPECT_EQ(b.base[Kta_buffer_data_offset + 1], 0x77);

  // Nothing to map; a range that wraps; nothing mapped at an address.
  std::string out = kern::test::capture_stdout([&] {
    EXPECT_EQ(map_user_buffer(c, &p, share, 0, 0), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(unmap_user_buffer(c, p), 0);
    EXPECT_EQ(map_user_buffer(c, &p, ~0ull - 4, 10, 0), -1);
    EXPECT_EQ(unmap_user_buffer(c, reinterpret_cast<void *>(0x1000)), -1);
  });
  EXPECT_NE(out.find("wraps"), std::string::npos) << out;
  EXPECT_NE(out.find(" failed ! detach, returned"), std::string::npos) << out;
}

TEST(SstUsermap, ServiceGateMissingOrRefusing) {
  kern::Cap_idx rcv = kern::cap_alloc();
  sst_storage_client none(Ta_test::Test_kta_uuid, 1, kern::Cap_invalid, rcv);
  void *p = nullptr;
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(map_user_buffer(none, &p, 0x1000, 4, 0), -1); });
  EXPECT_NE(out.find(" failed ! invalid ta service cap"), std::string::npos) << out;

  // A service gate that answers -38: the Usermap is not handed out.
  struct Refuser : kern::Server_object {
    kern::Msg_tag dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &) override {
      return kern::Msg_tag(kern::Err::Nosys);
    }
  } refuser;
  kern::test::Serving s(&refuser);
  kern::Cap_idx svc = kern::cap_alloc();
  kern::cap_copy(svc, s.gate());
  sst_storage_client c(Ta_test::Test_kta_uuid, 1, svc, kern::cap_alloc());
  out = kern::test::capture_stdout([&] { EXPECT_EQ(map_user_buffer(c, &p, 0x1000, 4, 0), -1); });
  EXPECT_NE(out.find(" failed ! get_usermap_ds, returned -38"), std::string::npos) << out;
}

}  // namespace
