// sst_rpmb_write_blocks of eight blocks (client library -> storage server
// -> region code and frame layer, one enciphered and authenticated request
// per block -> the gateway client -> the normal world's agent and RPMB
// device), next to eight raw request cycles through the gateway client
// (open, command with a ready write frame, close) on the same agent and
// device, measured in the same run.
//
// Everything runs in this process but wYmap: the normal world's stand-in,
// a "wygate_vfs" that hands each request to its agent, the storage server's
// registration on a thread of its own (the per-client gate is served
// there), and this process's own "ta_service" through which the server
// reaches the buffer of the write.
#include <benchmark/benchmark.h>
#include <mbedtls/md.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "bench_main.h"
#include "fixtures.h"
#include "kern/kip.h"
#include "kern/registry.h"
#include "nw/normal_world.h"
#include "rpmb_wire.h"
#include "sst_boot_params.h"
#include "sst_storage_manager.h"
#include "ta_service_objects.h"
#include "vfs_peer.h"
#include "wy_gate.h"
#include "wy_log.h"
#include "wy_sst.h"

namespace {

constexpr TEE_UUID Client = {0x0b0e0c11, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t Blocks = 8;
constexpr uint16_t Raw_block = 100;  // below the client's region (from the top)

struct World {
  nwtest::Temp_dir dir;
  std::unique_ptr<nw::Normal_world> nw;
  vfstest::Vfs_peer *peer = nullptr;
  std::array<uint8_t, 32> key{};
  bool ok = false;

  World() {
    kern::kip_set_log_threshold(WY_LOG_ERROR);
    nw::Config cfg = nwtest::config_in(dir);
    cfg.device.clear();
    cfg.run_startup = false;
    nw = std::make_unique<nw::Normal_world>(cfg);
    if (!nw->ok()) return;
    nw->publish_names();
    key = cfg.boot.rpmb_key;
    Sst_boot_params &p = sst_boot_params();
    memcpy(p.rpmb_key, key.data(), 32);
    memset(p.sst_root_key, 0x5C, 32);
    p.valid = 1;
    peer = &vfstest::Vfs_peer::shared(0x1000 + 0x10000);
    peer->script([this](uint8_t *shm, const vfstest::Vfs_peer::Request &) {
      nw->agent().handle(shm, 0x1000 + 0x10000);
    });
    serve_storage();
    serve_ta_service();
    kern::Cap_idx slot = kern::cap_alloc();
    if (sst_register_client(Client, SST_KIND_RPMB, 0x40000, ta_service, slot) != 0) return;
    vfstest::set_name("sst_rpmb", slot);
    ok = sst_rpmb_config_key() == 0;
  }

  // The storage server's registration, served with every client gate on a
  // thread of its own until the process ends.
  void serve_storage() {
    std::mutex m;
    std::condition_variable cv;
    kern::Cap_idx gate = kern::Cap_invalid;
    std::thread([&] {
      static kern::Registry reg;
      static sst_storage_manager manager(reg, sst_boot_params());
      kern::Cap_idx g = reg.register_obj(&manager);
      {
        std::lock_guard l(m);
        gate = g;
      }
      cv.notify_one();
      reg.loop();
    }).detach();
    std::unique_lock l(m);
    cv.wait(l, [&] { return !kern::cap_is_invalid(gate); });
    vfstest::set_name("sst_register", gate);
  }

  kern::Cap_idx ta_service = kern::Cap_invalid;
  void serve_ta_service() {
    ta_service = kern::cap_alloc();
    kern::create_gate(ta_service);
    vfstest::set_name("ta_service", ta_service);
    std::thread([] { Kta::service_thread_loop(nullptr); }).detach();
  }
};

World *world() {
  static World *w = new World;  // serving threads use it until the process ends
  return w->ok ? w : nullptr;
}

void BM_sst_rpmb_write_blocks_8(benchmark::State &st) {
  World *w = world();
  if (!w) {
    st.SkipWithError("the storage server did not come up");
    return;
  }
  std::vector<uint8_t> data(Blocks * RPMB_DATA_SIZE, 0xA5);
  for (auto _ : st)
    if (sst_rpmb_write_blocks(0, data.data(), data.size()) != 0) st.SkipWithError("write failed");
}
BENCHMARK(BM_sst_rpmb_write_blocks_8)->UseRealTime();

// One write request of one block, ready but for the counter and its MAC.
void ready_frame(const std::array<uint8_t, 32> &key, uint32_t counter, uint8_t (&req)[518]) {
  auto *f = reinterpret_cast<rpmb_frame *>(req + RPMB_REQ_HEADER_SIZE);
  rpmb_put_be32(f->write_counter, counter);
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key.data(), key.size(),
                  f->data, RPMB_MAC_LEN, f->key_mac);
}

void BM_raw_rpmb_cycles_8(benchmark::State &st) {
  World *w = world();
  if (!w) {
    st.SkipWithError("the storage server did not come up");
    return;
  }
  uint8_t req[518] = {};
  auto *f = reinterpret_cast<rpmb_frame *>(req + RPMB_REQ_HEADER_SIZE);
  rpmb_put_be16(f->msg_type, RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE);
  rpmb_put_be16(f->block_count, 1);
  rpmb_put_be16(f->address, Raw_block);
  memset(f->data, 0x5A, RPMB_DATA_SIZE);
  uint32_t counter = w->nw->rpmb()->write_counter();
  rpmb_frame resp;
  for (auto _ : st) {
    for (uint32_t i = 0; i < Blocks; ++i) {
      ready_frame(w->key, counter, req);
      int h = wolk_rpmb_open();
      int r = wolk_rpmb_command(h, req, sizeof(req), &resp, sizeof(resp));
      wolk_rpmb_close(h);
      if (h < 0 || r != 0 || rpmb_result_code(&resp) != 0) st.SkipWithError("raw write failed");
      ++counter;
    }
  }
}
BENCHMARK(BM_raw_rpmb_cycles_8)->UseRealTime();

struct Register {
  Register() {
    bench::add_ratio({"sst_rpmb_write_blocks(8) / 8 raw cycles", "BM_sst_rpmb_write_blocks_8/real_time",
                      "BM_raw_rpmb_cycles_8/real_time", 1.5});
  }
} reg;

}  // namespace
