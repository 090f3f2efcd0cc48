// secmgr_rpmb_client <dir> <step>...
//
// The security manager's secure store as the security manager runs it,
// each run a process of its own: this process is the RPMB storage client
// SECMGR_SST_CLIENT_ID (0x40000 bytes) of a real storage server wYsst,
// started here as a task, with a service thread of its own ("ta_service"
// and the Usermap_dataspace, through which wYsst reaches its buffers).
// The secure monitor and the normal world (the agent and the RPMB device
// model, whose state lives in <dir>) run in this process; the agent sits
// behind a scripted "wygate_vfs", which can spoil RPMB responses.
//
// Steps, each answered on a line "@ <step> <result...>":
//   program             sst_rpmb_config_key (the security manager never does)
//   status              get_rpmb_status
//   read <block>        read_rpmb_blocks of one block: its code
//   start               the store's start-up: its code
//   raise <n> <c>       update_ta_counter of TA n to c
//   query <n>           query_ta_counter of TA n: code and counter
//   spoil-write         the next data-write response of the device has a
//                       wrong MAC
//   spoil-read <k>      the k-th data-read response from now (0: the next)
//                       has a changed data byte
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "kern/registry.h"
#include "nw/normal_world.h"
#include "peer.h"
#include "rpmb_wire.h"
#include "sec_utils.h"
#include "secure_store.h"
#include "storage_task.h"
#include "ta_record_store.h"
#include "ta_service_objects.h"
#include "test_support.h"
#include "vfs_peer.h"
#include "vfs_share_memory.h"
#include "wy_sst.h"

namespace {

constexpr TEE_UUID Secmgr_client = {0, 0, 0, {0, 0, 's', 'e', 'c', 'm', 'g', 'r'}};
constexpr uint64_t Secmgr_rpmb_size = 0x40000;
constexpr uint32_t Buffer = VFS_SHM_DATA_OFFSET + 0x10000;

TEE_UUID ta(unsigned n) { return TEE_UUID{0x5ec00000u + n, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, uint8_t(n)}}; }

// The device's RPMB responses on their way back, spoiled when asked.
class Spoiler {
 public:
  void spoil_write() {
    std::lock_guard l(lock_);
    write_ = true;
  }
  void spoil_read(int k) {
    std::lock_guard l(lock_);
    read_ = k;
  }
  // After the agent answered `r` in the buffer.
  void answered(uint8_t *shm, const vfstest::Vfs_peer::Request &r) {
    if (r.command != VFS_CMD_RPMB_COMMAND || r.arg2 < RPMB_FRAME_SIZE) return;
    auto *last = reinterpret_cast<rpmb_frame *>(shm + VFS_SHM_DATA_OFFSET + r.arg2 - RPMB_FRAME_SIZE);
    const uint16_t type = uint16_t(last->msg_type[0] << 8 | last->msg_type[1]);
    std::lock_guard l(lock_);
    if (type == RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE << RPMB_MSG_TYPE_RESP_SHIFT && write_) {
      last->key_mac[0] ^= 0x5A;
      write_ = false;
    } else if (type == RPMB_MSG_TYPE_REQ_AUTH_DATA_READ << RPMB_MSG_TYPE_RESP_SHIFT && read_ >= 0) {
      if (read_-- == 0) reinterpret_cast<rpmb_frame *>(shm + VFS_SHM_DATA_OFFSET)->data[7] ^= 0x01;
    }
  }

 private:
  std::mutex lock_;  // guards both requests
  bool write_ = false;
  int read_ = -1;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: secmgr_rpmb_client <dir> <step>...\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string dir = argv[1];
  kern::kip_set_log_threshold(2);

  // The monitor and the normal world over <dir>; wYmap; "wygate_vfs".
  nw::Config cfg;
  cfg.root = dir + "/root";
  cfg.rpmb_file = dir + "/rpmb.img";
  cfg.device.clear();
  cfg.run_startup = false;
  cfg.rpmb_key_at_boot = false;  // the test's first run finds the key unprogrammed
  nw::Normal_world world(cfg);
  if (!world.ok()) return 2;
  world.publish_names();
  vfstest::start_wymap();
  Spoiler spoiler;
  vfstest::Vfs_peer &peer = vfstest::Vfs_peer::shared(Buffer);
  peer.script([&](uint8_t *shm, const vfstest::Vfs_peer::Request &r) {
    world.agent().handle(shm, Buffer);
    spoiler.answered(shm, r);
  });
  sectest::Report_sink sink;
  kern::test::Serving reports(&sink);
  if (!sectest::start_storage_server("wYsst", world.smc_gate(), reports.gate())) {
    printf("@ fatal wYsst did not start\n");
    return 2;
  }

  // The security manager's registration as an RPMB client.
  kern::Cap_idx service = sectest::start_service_thread();
  kern::test::set_name("sst_rpmb", kern::Cap_invalid);
  int r = sst_register_client(Secmgr_client, SST_KIND_RPMB, Secmgr_rpmb_size, service,
                              kern::get_cap("sst_rpmb"));
  printf("@ register %d\n", r);
  if (r != 0) return 1;

  Secure_store_partition store;
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    auto arg = [&](int k) { return i + k < argc ? atoi(argv[i + k]) : 0; };
    if (step == "program") {
      printf("@ program %d\n", sst_rpmb_config_key());
    } else if (step == "status") {
      printf("@ status %d\n", get_rpmb_status());
    } else if (step == "read") {
      std::vector<uint8_t> b(256);
      printf("@ read %d %d\n", arg(1), read_rpmb_blocks(uint32_t(arg(1)), b.data(), b.size()));
      ++i;
    } else if (step == "start") {
      printf("@ start %d\n", store.start());
    } else if (step == "raise") {
      TEE_UUID u = ta(unsigned(arg(1)));
      printf("@ raise %d %d %d\n", arg(1), arg(2), update_ta_counter(store, &u, arg(2)));
      i += 2;
    } else if (step == "query") {
      TEE_UUID u = ta(unsigned(arg(1)));
      int32_t c = -1;
      int q = query_ta_counter(store, &u, &c);
      printf("@ query %d %d %d\n", arg(1), q, c);
      ++i;
    } else if (step == "spoil-write") {
      spoiler.spoil_write();
    } else if (step == "spoil-read") {
      spoiler.spoil_read(arg(1));
      ++i;
    } else {
      printf("@ fatal unknown step %s\n", step.c_str());
      return 2;
    }
  }
  fflush(stdout);
  // The tasks of this process (wYsst, wYmap) end with it.
  _exit(0);
}
