// The RPMB device: authenticated frames, the write counter, key
// programming, result codes, faults and persistence.
#include "nw/rpmb_device.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fixtures.h"
#include "rpmb_wire.h"

namespace {

using Key = std::array<uint8_t, 32>;

Key key_of(uint8_t base) {
  Key k;
  for (unsigned i = 0; i < 32; ++i) k[i] = uint8_t(base + i);
  return k;
}

// One HMAC-SHA256 runs over the authenticated part of every frame, in order, so a message of
// several frames has a single MAC. The key_mac field has to lie outside that part: write() stores
// the MAC there after computing it, and mac_ok() recomputes it over frames that already carry one.
void mac_of(const Key &key, const std::vector<rpmb_frame> &f, uint8_t out[32]) {
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  // The last argument, 1, makes mbedtls allocate the HMAC state; the hmac calls below need it.
  mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  mbedtls_md_hmac_starts(&ctx, key.data(), key.size());
  for (const rpmb_frame &x : f)
    mbedtls_md_hmac_update(&ctx, reinterpret_cast<const uint8_t *>(&x) + RPMB_MAC_FROM, RPMB_MAC_LEN);
  mbedtls_md_hmac_finish(&ctx, out);
  mbedtls_md_free(&ctx);
}

// The TEE's side: requests and their responses.
struct Tee_side {
  // Held by reference, so the device must outlive the Tee_side.
  nw::Rpmb_device &dev;
  // Used by mac_ok() to check responses. write() signs with the key it is passed instead, so a
  // test can sign wrongly and still check the answer.
  Key key;

  // Sends one header followed by the request frames and returns the response frames. `back` is the
  // number of frames asked for; `res`, if given, receives the return code of the command itself,
  // which is separate from the result field inside a frame.
  std::vector<rpmb_frame> exchange(std::vector<rpmb_frame> req, uint16_t back, int *res = nullptr) {
    std::vector<uint8_t> r(RPMB_REQ_HEADER_SIZE + req.size() * RPMB_FRAME_SIZE);
    rpmb_req h{RPMB_CMD_DATA_REQUEST, 0, back};
    memcpy(r.data(), &h, sizeof(h));
    memcpy(r.data() + RPMB_REQ_HEADER_SIZE, req.data(), req.size() * RPMB_FRAME_SIZE);
    // program(), counter() and write() ask for 0 frames but read element 0 of the answer, so there
    // is room for one frame even then.
    size_t n = back ? back : 1;
    std::vector<rpmb_frame> out(n);
    memset(out.data(), 0, n * sizeof(rpmb_frame));
    int rc = dev.command(r.data(), r.size(), reinterpret_cast<uint8_t *>(out.data()),
                         n * RPMB_FRAME_SIZE);
    if (res) *res = rc;
    return out;
  }
  static rpmb_frame frame(uint16_t type) {
    rpmb_frame f{};
    rpmb_put_be16(f.msg_type, type);
    return f;
  }
  // The key itself travels in the key_mac field; the request carries no MAC.
  rpmb_frame program(const Key &k) {
    rpmb_frame f = frame(RPMB_MSG_TYPE_REQ_AUTH_KEY_PROGRAM);
    memcpy(f.key_mac, k.data(), 32);
    return exchange({f}, 0)[0];
  }
  rpmb_frame counter(uint8_t nonce_byte = 7) {
    rpmb_frame f = frame(RPMB_MSG_TYPE_REQ_WRITE_COUNTER_VAL_READ);
    memset(f.nonce, nonce_byte, 16);
    return exchange({f}, 0)[0];
  }
  // Writes one 256-byte block filled with `fill`. `counter` is the value the device is expected to
  // hold before the write, not after it.
  rpmb_frame write(uint16_t addr, uint8_t fill, uint32_t counter, const Key &with, int *res = nullptr) {
    rpmb_frame f = frame(RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE);
    rpmb_put_be16(f.address, addr);
    rpmb_put_be16(f.block_count, 1);
    rpmb_put_be32(f.write_counter, counter);
    memset(f.data, fill, 256);
    std::vector<rpmb_frame> v{f};
    // Signed last, when all the fields are set, and into the copy in `v`, which is the one sent.
    mac_of(with, v, v[0].key_mac);
    return exchange(v, 0, res)[0];
  }
  // The block count goes only into the request header, through `back`; the frame's own block_count
  // stays 0.
  std::vector<rpmb_frame> read(uint16_t addr, uint16_t blocks) {
    rpmb_frame f = frame(RPMB_MSG_TYPE_REQ_AUTH_DATA_READ);
    rpmb_put_be16(f.address, addr);
    memset(f.nonce, 0x42, 16);
    return exchange({f}, blocks);
  }
  // The MAC of the whole response is in its last frame, so `resp` must not be empty.
  bool mac_ok(const std::vector<rpmb_frame> &resp) const {
    uint8_t m[32];
    mac_of(key, resp, m);
    return memcmp(m, resp.back().key_mac, 32) == 0;
  }
};

unsigned result(const rpmb_frame &f) { return rpmb_be16(f.result); }

TEST(RpmbDevice, DeviceInfo) {
  nwtest::Temp_dir tmp;
  nw::Rpmb_geometry g;
  // Each unit is 512 blocks: 2 gives the 1024 expected below.
  g.size_mult = 2;
  auto dev = nw::Rpmb_device::open(tmp / "rpmb.img", g);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->blocks(), 1024u);
  uint8_t req[6] = {RPMB_CMD_GET_DEV_INFO, 0, 0, 0, 0, 0};
  rpmb_dev_info info;
  // Filled with ones so that a ret_code of 0 can only come from the device.
  memset(&info, 0xFF, sizeof(info));
  ASSERT_EQ(dev->command(req, 6, reinterpret_cast<uint8_t *>(&info), sizeof(info)), 0);
  EXPECT_EQ(memcmp(info.cid, g.cid.data(), 16), 0);
  EXPECT_EQ(info.rpmb_size_mult, 2);
  EXPECT_EQ(info.rel_wr_sec_c, 1);
  EXPECT_EQ(info.ret_code, 0);
  uint8_t bad[6] = {9, 0, 0, 0, 0, 0};
  EXPECT_EQ(dev->command(bad, 6, reinterpret_cast<uint8_t *>(&info), sizeof(info)), -EINVAL);
  EXPECT_EQ(dev->command(req, 4, reinterpret_cast<uint8_t *>(&info), sizeof(info)), -EINVAL);
}

TEST(RpmbDevice, KeyCounterWritesAndReadsWithResultCodes) {
  nwtest::Temp_dir tmp;
  auto dev = nw::Rpmb_device::open(tmp / "rpmb.img", nw::Rpmb_geometry{});
  ASSERT_TRUE(dev);
  Tee_side tee{*dev, key_of(0x10)};

  // Before the key: everything answers "key not programmed".
  EXPECT_EQ(result(tee.counter()), RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED);
  EXPECT_EQ(result(tee.write(0, 1, 0, tee.key)), RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED);
  EXPECT_EQ(result(tee.read(0, 1)[0]), RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED);

  // The key once; a second programming is refused and changes nothing.
  rpmb_frame p = tee.program(tee.key);
  EXPECT_EQ(result(p), RPMB_RESULT_OK);
  EXPECT_EQ(rpmb_be16(p.msg_type), 0x0100);
  // The MAC check on the counter read below, under the first key, shows that this one did not
  // replace it.
  EXPECT_EQ(result(tee.program(key_of(0x99))), RPMB_RESULT_GENERAL_FAILURE);
  EXPECT_TRUE(dev->key_programmed());

  // Counter read: nonce back, MAC under the first key.
  rpmb_frame c = tee.counter(9);
  EXPECT_EQ(result(c), RPMB_RESULT_OK);
  EXPECT_EQ(rpmb_be16(c.msg_type), 0x0200);
  EXPECT_EQ(c.nonce[15], 9);
  EXPECT_EQ(rpmb_be32(c.write_counter), 0u);
  EXPECT_TRUE(tee.mac_ok({c}));

  // Writes: the counter goes up once per accepted write only.
  struct Case {
    const char *what;
    uint16_t addr;
    uint32_t counter;
    Key key;
    unsigned result;
    uint32_t counter_after;
  } cases[] = {
      {"accepted", 5, 0, tee.key, RPMB_RESULT_OK, 1},
      {"wrong MAC", 5, 1, key_of(0x55), RPMB_RESULT_AUTH_FAILURE, 1},
      {"stale counter", 5, 0, tee.key, RPMB_RESULT_COUNTER_FAILURE, 1},
      {"counter ahead", 5, 7, tee.key, RPMB_RESULT_COUNTER_FAILURE, 1},
      {"beyond the last block", 2048, 1, tee.key, RPMB_RESULT_ADDRESS_FAILURE, 1},
      {"accepted again", 2047, 1, tee.key, RPMB_RESULT_OK, 2},
  };
  // Each row writes a different byte, 0x60 for the first, so a refused write to block 5 that got
  // through would show as 0x61 to 0x63 in the read below.
  uint8_t fill = 0x60;
  // The rows depend on their order, since the counter carries over from one to the next. The rows
  // with a wrong MAC or address use the current counter, 1, so that only one thing is wrong in
  // each.
  for (const Case &k : cases) {
    rpmb_frame r = tee.write(k.addr, fill++, k.counter, k.key);
    EXPECT_EQ(result(r), k.result) << k.what;
    EXPECT_EQ(rpmb_be16(r.msg_type), 0x0300) << k.what;
    EXPECT_EQ(rpmb_be32(r.write_counter), k.counter_after) << k.what;
    EXPECT_EQ(dev->write_counter(), k.counter_after) << k.what;
    // Refusals are signed too, with the device's key, even when the request was signed with
    // another.
    EXPECT_TRUE(tee.mac_ok({r})) << k.what;
  }

  // Reads: the frames asked for, MAC over all of them in the last; the
  // refused writes left block 5 as the first one wrote it.
  auto frames = tee.read(4, 3);
  ASSERT_EQ(frames.size(), 3u);
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(result(frames[i]), RPMB_RESULT_OK);
    EXPECT_EQ(rpmb_be16(frames[i].msg_type), 0x0400);
    EXPECT_EQ(frames[i].nonce[0], 0x42);
  }
  // The read covers blocks 4, 5 and 6. Block 4 was never written and reads as zero; block 5 is
  // frame 1.
  EXPECT_EQ(frames[0].data[0], 0);
  EXPECT_EQ(frames[1].data[0], 0x60);
  EXPECT_TRUE(tee.mac_ok(frames));
  // Starts on the last block, 2047, and runs one past it.
  EXPECT_EQ(result(tee.read(2047, 2).back()), RPMB_RESULT_ADDRESS_FAILURE);
}

TEST(RpmbDevice, InjectedFaultsAndPersistence) {
  nwtest::Temp_dir tmp;
  {
    auto dev = nw::Rpmb_device::open(tmp / "rpmb.img", nw::Rpmb_geometry{});
    Tee_side tee{*dev, key_of(0x20)};
    tee.program(tee.key);
    struct Case {
      nw::Rpmb_device::Fault fault;
      bool type_ok, nonce_ok, mac_ok;
    } cases[] = {
        {nw::Rpmb_device::Fault::Type, false, true, true},
        {nw::Rpmb_device::Fault::Nonce, true, false, true},
        {nw::Rpmb_device::Fault::Mac, true, true, false},
    };
    // Each fault spoils one property of the response and leaves the other two right, and is gone
    // by the next row.
    for (const Case &c : cases) {
      dev->inject(c.fault);
      rpmb_frame r = tee.counter(3);
      EXPECT_EQ(rpmb_be16(r.msg_type) == 0x0200, c.type_ok);
      EXPECT_EQ(r.nonce[0] == 3, c.nonce_ok);
      EXPECT_EQ(tee.mac_ok({r}), c.mac_ok);
    }
    dev->inject(nw::Rpmb_device::Fault::Counter);
    EXPECT_EQ(rpmb_be32(tee.write(1, 0xAB, 0, tee.key).write_counter), 2u);  // really 1
    // A write that is committed but whose response is lost.
    dev->inject(nw::Rpmb_device::Fault::Lost_after_commit);
    int res = 0;
    // Signed with counter 1, the real value, not the 2 reported by the faulty response above.
    tee.write(2, 0xCD, 1, tee.key, &res);
    EXPECT_EQ(res, -EIO);
    // The error alone does not tell whether the write took place; the counter does, having gone
    // from 1 to 2.
    EXPECT_EQ(dev->write_counter(), 2u);
  }
  // A restart keeps key, counter and blocks.
  nw::Rpmb_geometry other;
  // At 512 blocks a unit this would be 4096 blocks, not the 2048 found below.
  other.size_mult = 8;  // an existing device keeps its own size
  auto dev = nw::Rpmb_device::open(tmp / "rpmb.img", other);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->blocks(), 2048u);
  EXPECT_TRUE(dev->key_programmed());
  EXPECT_EQ(dev->write_counter(), 2u);
  Tee_side tee{*dev, key_of(0x20)};
  auto frames = tee.read(1, 2);
  EXPECT_EQ(frames[0].data[0], 0xAB);
  // Written by the request whose response was lost.
  EXPECT_EQ(frames[1].data[0], 0xCD);
  EXPECT_TRUE(tee.mac_ok(frames));
  // Even the same key is refused a second time, also after reopening.
  EXPECT_EQ(result(tee.program(tee.key)), RPMB_RESULT_GENERAL_FAILURE);
}

TEST(RpmbDevice, CutOffAfterSomeWrites) {
  nwtest::Temp_dir tmp;
  {
    auto dev = nw::Rpmb_device::open(tmp / "rpmb.img", nw::Rpmb_geometry{});
    Tee_side tee{*dev, key_of(0x30)};
    tee.program(tee.key);
    // Set after the key is programmed: the next two writes succeed and the third fails.
    dev->cut_after_writes(2);
    int res = 0;
    EXPECT_EQ(result(tee.counter()), 0u);  // reads do not count
    EXPECT_EQ(result(tee.write(1, 0x11, 0, tee.key, &res)), 0u);
    EXPECT_EQ(result(tee.write(2, 0x22, 1, tee.key, &res)), 0u);
    tee.write(3, 0x33, 2, tee.key, &res);
    EXPECT_EQ(res, -EIO);
    tee.counter();
    // The failed third write left the counter where the second put it.
    EXPECT_EQ(dev->write_counter(), 2u);
  }
  // Opened again, it answers, with what was committed before the cut.
  auto dev = nw::Rpmb_device::open(tmp / "rpmb.img", nw::Rpmb_geometry{});
  Tee_side tee{*dev, key_of(0x30)};
  auto frames = tee.read(1, 3);
  // Frames 1 and 2 are blocks 2 and 3: the last write before the cut is there, the one after it
  // left its block zero.
  EXPECT_EQ(frames[1].data[0], 0x22);
  EXPECT_EQ(frames[2].data[0], 0);
  EXPECT_EQ(rpmb_be32(tee.counter().write_counter), 2u);
}

}  // namespace
