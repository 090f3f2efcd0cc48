// Fixture of the RPMB code's tests: the normal world (platform/normal_world:
// the monitor on "arm_smc", the agent and the RPMB device) in this
// process, its agent behind a scripted "wygate_vfs" (vfs_peer.h, with the
// real memory-map server wYmap as a task).
// Every RPMB command the TEE sends is recorded with its frames; a test can
// cut the normal world off at any command (the command then fails without
// reaching the device, as when the agent dies).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kern/boot.h"
#include "nw/normal_world.h"
#include "rpmb_crypt.h"
#include "rpmb_frame.h"
#include "rpmb_region.h"
#include "rpmb_wire.h"
#include "sst_boot_params.h"
#include "vfs_peer.h"
#include "vfs_share_memory.h"

namespace rpmbtest {

// The RPMB key and the storage root key of the tests.
inline const uint8_t (&device_key())[32] {
  static uint8_t k[32];
  static bool made = [] {
    for (unsigned i = 0; i < 32; ++i) k[i] = uint8_t(0x40 + i);
    return true;
  }();
  (void)made;
  return k;
}
inline const uint8_t (&root_key())[32] {
  static const uint8_t k[32] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a,
                                0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
                                0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
  return k;
}

// The boot parameters the RPMB code reads: the RPMB key, the root key and
// the valid flag.
inline void set_boot_keys(const uint8_t (&rpmb_key)[32], const uint8_t (&root)[32], bool valid) {
  Sst_boot_params &p = sst_boot_params();
  memcpy(p.rpmb_key, rpmb_key, 32);
  memcpy(p.sst_root_key, root, 32);
  p.valid = valid ? 1 : 0;
}

inline std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::vector<uint8_t> unhex(const std::string &s) {
  std::vector<uint8_t> v(s.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(std::stoul(s.substr(2 * i, 2), nullptr, 16));
  return v;
}

// One RPMB command as the agent received it.
struct Rpmb_cmd {
  uint16_t cmd = 0;
  uint16_t expect_back = 0;
  std::vector<rpmb_frame> frames;
  uint16_t type() const { return frames.empty() ? 0 : rpmb_be16(frames[0].msg_type); }
};

class Rpmb_env {
 public:
  static constexpr uint32_t Buffer_size = 0x1000 + 0x10000;

  // A fresh device of `geom` in a directory of this test; its key
  // programmed with device_key() unless `program` is false; the monitor
  // says virtual RPMB when `virtual_rpmb`. The TEE's RPMB state starts as
  // at program start, with valid boot parameters.
  explicit Rpmb_env(bool program = true, const nw::Rpmb_geometry &geom = {},
                    bool virtual_rpmb = false)
      : geom_(geom), virtual_(virtual_rpmb) {
    kern::boot();
    reset_tee();
    set_boot_keys(device_key(), root_key(), true);
    open_device();
    if (program) program_key(device_key());
    peer_ = &vfstest::Vfs_peer::shared(Buffer_size);
    peer_->script([this](uint8_t *shm, const vfstest::Vfs_peer::Request &r) { serve(shm, r); });
  }
  ~Rpmb_env() {
    peer_->script(nullptr);
    reset_tee();
  }

  // The TEE's RPMB state as after a restart of the storage server.
  static void reset_tee() {
    tee_rpmb_reset_for_tests();
    rpmb_region_reset_for_tests();
    rpmb_crypt_reset_for_tests();
  }
  // The normal world as after its restart (the same files).
  void reopen_device() {
    std::lock_guard l(lock_);
    world_.reset();
    open_device_locked();
  }

  nw::Rpmb_device &device() { return *world_->rpmb(); }
  nw::Agent &agent() { return world_->agent(); }
  nw::Monitor &monitor() { return world_->monitor(); }
  const nwtest::Temp_dir &dir() const { return tmp_; }
  std::string root() const { return tmp_ / "root"; }

  std::vector<Rpmb_cmd> commands() {
    std::lock_guard l(lock_);
    return cmds_;
  }
  void clear() {
    std::lock_guard l(lock_);
    cmds_.clear();
  }
  size_t count_type(uint16_t type) {
    size_t n = 0;
    for (const Rpmb_cmd &c : commands()) n += c.cmd == RPMB_CMD_DATA_REQUEST && c.type() == type;
    return n;
  }
  // Commands for which `cut` answers true fail (-EIO) without reaching the
  // device.
  void cut(std::function<bool(const Rpmb_cmd &)> f) {
    std::lock_guard l(lock_);
    cut_ = std::move(f);
  }
  // Commands for which `answer` returns true get the response it wrote
  // (len bytes at resp) instead of the device's.
  using Answer = std::function<bool(const Rpmb_cmd &, uint8_t *resp, size_t len)>;
  void answer(Answer f) {
    std::lock_guard l(lock_);
    answer_ = std::move(f);
  }

  // Programs `key` into the device directly (as the boot stages would).
  void program_key(const uint8_t (&key)[32]) {
    std::vector<uint8_t> req(RPMB_REQ_HEADER_SIZE + RPMB_FRAME_SIZE, 0);
    auto *f = reinterpret_cast<rpmb_frame *>(req.data() + RPMB_REQ_HEADER_SIZE);
    rpmb_put_be16(f->msg_type, RPMB_MSG_TYPE_REQ_AUTH_KEY_PROGRAM);
    memcpy(f->key_mac, key, 32);
    rpmb_frame resp;
    ASSERT_EQ(device().command(req.data(), req.size(), reinterpret_cast<uint8_t *>(&resp), sizeof(resp)), 0);
    ASSERT_EQ(rpmb_result_code(&resp), 0u);
  }

  // A device block as stored (the device's file: a 4096-byte header, then
  // the blocks).
  std::vector<uint8_t> raw_block(uint32_t index) {
    std::string all = nwtest::read_file(tmp_ / "rpmb.img");
    size_t at = 4096 + size_t(index) * 256;
    return std::vector<uint8_t>(all.begin() + at, all.begin() + at + 256);
  }
  void put_raw_block(uint32_t index, const std::vector<uint8_t> &b) {
    FILE *f = fopen((tmp_ / "rpmb.img").c_str(), "r+b");
    fseek(f, long(4096 + size_t(index) * 256), SEEK_SET);
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
  }

 private:
  void open_device() {
    std::lock_guard l(lock_);
    open_device_locked();
  }
  void open_device_locked() {
    nw::Config cfg = nwtest::config_in(tmp_);
    cfg.device.clear();
    cfg.run_startup = false;
    cfg.rpmb = geom_;
    cfg.boot.virtual_rpmb = virtual_;
    cfg.rpmb_key_at_boot = false;  // the tests program the key themselves
    world_ = std::make_unique<nw::Normal_world>(cfg);
    ASSERT_TRUE(world_->ok());
    world_->publish_names();
  }

  void serve(uint8_t *shm, const vfstest::Vfs_peer::Request &r) {
    std::lock_guard l(lock_);
    if (r.command == VFS_CMD_RPMB_COMMAND && r.arg1 >= RPMB_REQ_HEADER_SIZE &&
        r.arg1 <= Buffer_size - VFS_SHM_DATA_OFFSET) {
      const uint8_t *req = shm + VFS_SHM_DATA_OFFSET;
      Rpmb_cmd c;
      c.cmd = uint16_t(req[0] | (req[1] << 8));
      c.expect_back = uint16_t(req[4] | (req[5] << 8));
      size_t n = (r.arg1 - RPMB_REQ_HEADER_SIZE) / RPMB_FRAME_SIZE;
      c.frames.resize(n);
      if (n) memcpy(c.frames.data(), req + RPMB_REQ_HEADER_SIZE, n * RPMB_FRAME_SIZE);
      cmds_.push_back(c);
      if (cut_ && cut_(c)) {
        vfstest::Vfs_peer::put_result(shm, -EIO);
        return;
      }
      if (answer_ && r.arg2 <= Buffer_size - VFS_SHM_DATA_OFFSET &&
          answer_(c, shm + VFS_SHM_DATA_OFFSET, r.arg2)) {
        vfstest::Vfs_peer::put_result(shm, 0);
        return;
      }
    }
    world_->agent().handle(shm, Buffer_size);
  }

  nwtest::Temp_dir tmp_;
  nw::Rpmb_geometry geom_;
  bool virtual_;
  vfstest::Vfs_peer *peer_ = nullptr;
  std::mutex lock_;  // guards the normal world and the records
  std::unique_ptr<nw::Normal_world> world_;
  std::vector<Rpmb_cmd> cmds_;
  std::function<bool(const Rpmb_cmd &)> cut_;
  Answer answer_;
};

}  // namespace rpmbtest
