// Fixtures of the storage server's tests: the secure monitor and the normal
// world in this process ("arm_smc"), the real memory-map server wYmap as a
// task ("wymap_map", "wymap_map_ns"), the boot data in secure memory, and
// a server object of the storage server served on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "kern/registry.h"
#include "nw/boot_data.h"
#include "nw/normal_world.h"
#include "tee_uuid.h"
#include "vfs_peer.h"

namespace ssttest {

using vfstest::set_name;

// The values derived from Boot_values::defaults(), as the openssl command
// line computes them (SHA-256 over secret || u32 0 || "qivarn" || label).
constexpr const char *Root_key = "e75e234b929768ac99afe74580521f97faa3e9ff3e3b6cd51e2a46770e42b00c";
constexpr const char *Log_key = "a7ac6d57206681a23bc9f8022229634f7636d97e91f4b622c95734bb57facd35";
// sst_client_key of Test_kta_uuid under Root_key, and its RPMB block key
// (MD5 over the client key || "qivarnd").
constexpr const char *Client_key = "c7af444680b70217d32a4a98afafed99013545bd8fc9354bedd40507b51701a8";
constexpr const char *Block_key = "89fca00dc09f3bccca280c63e90eda48";
constexpr TEE_UUID Test_kta_uuid = {0x01020304, 0x0506, 0x0708,
                                    {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};

inline std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

inline std::string build_dir() { return vfstest::build_dir(); }

// The monitor and the normal world with `boot` as the boot data. wYmap
// starts with the first one (after the boot data's region exists); later
// ones in the same process write into the same region.
class Monitor_env {
 public:
  explicit Monitor_env(const nw::Boot_values &boot = nw::Boot_values::defaults()) {
    nw::Config cfg = nwtest::config_in(tmp_);
    cfg.device.clear();
    cfg.run_startup = false;
    cfg.boot = boot;
    world_ = std::make_unique<nw::Normal_world>(cfg);
    EXPECT_TRUE(world_->ok());
    world_->publish_names();
    vfstest::start_wymap();
  }
  nw::Normal_world &world() { return *world_; }
  nw::Monitor &monitor() { return world_->monitor(); }
  // The page of the argument block (at +0) and the key block (at +0x800).
  uint8_t *arg_page() {
    return static_cast<uint8_t *>(kern::phys_ptr(world_->config().secure.arg_page(), 0x1000));
  }
  uint8_t *key_block() { return arg_page() + nw::Secure_layout::Key_block_offset; }
  uint8_t *param_block() {
    return static_cast<uint8_t *>(kern::phys_ptr(world_->config().secure.param_page(), 0x1000)) +
           nw::Secure_layout::Param_block_offset;
  }
  static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

 private:
  nwtest::Temp_dir tmp_;
  std::unique_ptr<nw::Normal_world> world_;
};

// A server object that needs the registry it is served by (the storage
// manager binds its clients there), made on a thread of its own and served
// on a fresh gate until the test ends.
template <typename Obj>
class Served {
 public:
  template <typename... A>
  explicit Served(A &&...args) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    th_ = std::thread([&] {
      reg_ = std::make_unique<kern::Registry>();
      obj_ = std::make_unique<Obj>(*reg_, std::forward<A>(args)...);
      kern::Cap_idx g = reg_->register_obj(obj_.get());
      {
        std::lock_guard l(m);
        gate_ = g;
        ready = true;
      }
      cv.notify_one();
      reg_->loop();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready; });
  }
  // The gate goes; the thread goes on waiting, detached, and the registry
  // and the object it serves live until the process ends.
  ~Served() {
    kern::cap_free(gate_);
    th_.detach();
    using Kept = std::vector<std::pair<std::unique_ptr<kern::Registry>, std::unique_ptr<Obj>>>;
    static std::mutex lock;
    static Kept *kept = new Kept;  // never destroyed: the thread may still use them
    std::lock_guard l(lock);
    kept->emplace_back(std::move(reg_), std::move(obj_));
  }
  Served(const Served &) = delete;
  Served &operator=(const Served &) = delete;

  kern::Cap_idx gate() const { return gate_; }
  Obj &obj() { return *obj_; }

 private:
  std::unique_ptr<kern::Registry> reg_;
  std::unique_ptr<Obj> obj_;
  kern::Cap_idx gate_ = kern::Cap_invalid;
  std::thread th_;
};

}  // namespace ssttest
