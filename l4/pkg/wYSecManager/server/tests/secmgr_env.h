// The security manager's world for tests of its pipeline, in this process:
// the secure monitor and the normal world (its agent behind a scripted
// "wygate_vfs", its files in a root of the test's own), wYmap, and an
// in-memory RPMB region behind the RPMB utilities. With storage, a real
// storage server as a task (wYsst_test_installer: wYsst whose installers
// include test_installer's UUID), with this process registered as the
// security manager's file client and as that installer, and a service
// thread through which the storage server reaches this process's pages.
#pragma once

#include <sys/mman.h>

#include <filesystem>
#include <string>

#include "fake_region.h"
#include "fixtures_io.h"
#include "kern/caps.h"
#include "kern/kip.h"
#include "nw/normal_world.h"
#include "sec_ta_mgr.h"
#include "secmgr_ipc.h"
#include "storage_task.h"
#include "ta_images.h"
#include "test_secmgr_tas.h"
#include "test_support.h"
#include "vfs_peer.h"
#include "vfs_share_memory.h"
#include "wy_sst.h"

namespace sectest {

class Secmgr_env {
 public:
  static constexpr uint32_t Buffer = VFS_SHM_DATA_OFFSET + 0x10000;

  explicit Secmgr_env(bool storage = false) {
    kern::kip_set_log_threshold(2);
    nw::Config cfg = nwtest::config_in(dir_);
    cfg.device.clear();
    cfg.run_startup = false;
    world_ = std::make_unique<nw::Normal_world>(cfg);
    EXPECT_TRUE(world_->ok());
    world_->publish_names();
    vfstest::start_wymap();
    vfstest::Vfs_peer &peer = vfstest::Vfs_peer::shared(Buffer);
    peer.script([this](uint8_t *shm, const vfstest::Vfs_peer::Request &) { world_->agent().handle(shm, Buffer); });
    if (storage) start_storage();
  }
  // The normal world goes only once the closing thread has closed the
  // image files the queries handed to it.
  ~Secmgr_env() {
    wait_vfs_closes();
    ta_root_selector = 7;
  }

  nw::Normal_world &world() { return *world_; }
  Fake_region &region() { return region_; }
  std::string root() const { return world_->config().root; }

  // A file below the normal world's root, its directories made.
  void put(const std::string &path, const Bytes &b) {
    std::filesystem::create_directories(std::filesystem::path(root() + path).parent_path());
    write_bytes(root() + path, b);
  }
  static std::string hex(const TEE_UUID &u) {
    char h[33];
    tee_uuid_hex(&u, h);
    return h;
  }
  // An image where the system TAs lie ("/vendor" or "/system").
  void put_system(const TEE_UUID &u, const Bytes &b, const char *root_dir = "/vendor") {
    put(std::string(root_dir) + "/pqs/ta/" + hex(u) + ".ta", b);
  }

  // Installs `image` for `u` through SST_CRYPTO_ENCRYPT as the installer
  // test_installer does, in pieces of `piece` bytes; each piece goes from
  // pages of its own. 0 or the first failure.
  int install(const TEE_UUID &u, const Bytes &image, size_t piece = 10000) {
    const std::string name = hex(u) + ".ta";
    const size_t room = (piece + 4095) & ~size_t(4095);
    void *buf = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // "sst_vfs" names the installer's gate meanwhile; the name keeps its slot.
    kern::Cap_idx own = kern::cap_alloc();
    kern::cap_copy(own, kern::get_cap("sst_vfs"));
    kern::test::set_name("sst_vfs", installer_vfs_);
    int r = 0;
    for (size_t at = 0; r == 0 && at < image.size(); at += piece) {
      size_t n = std::min(piece, image.size() - at);
      memcpy(buf, image.data() + at, n);
      r = sst_crypto_encrypt(at == 0 ? 0 : 1, buf, n, name.c_str(), uint32_t(name.size()));
    }
    kern::test::set_name("sst_vfs", own);
    kern::cap_drop(own);
    munmap(buf, room);
    return r;
  }

 private:
  void start_storage() {
    ASSERT_TRUE(start_storage_server("wYsst_test_installer", world_->smc_gate(), reports_.gate()));
    // The security manager's file client and the installer's, both served
    // by this process's service thread.
    const kern::Cap_idx service = start_service_thread();
    kern::test::set_name("sst_vfs", kern::Cap_invalid);
    ASSERT_EQ(sst_register_client(SECMGR_SST_CLIENT_ID, SST_KIND_VFS, 0, service, kern::get_cap("sst_vfs")), 0);
    installer_vfs_ = kern::cap_alloc();
    kern::cap_make_empty(installer_vfs_);
    ASSERT_EQ(sst_register_client(Test_installer_uuid, SST_KIND_VFS, 0, service, installer_vfs_), 0);
  }

  Dir dir_;
  Fake_region region_;
  std::unique_ptr<nw::Normal_world> world_;
  Report_sink sink_;
  kern::test::Serving reports_{&sink_};
  kern::Cap_idx installer_vfs_ = kern::Cap_invalid;
};

}  // namespace sectest
