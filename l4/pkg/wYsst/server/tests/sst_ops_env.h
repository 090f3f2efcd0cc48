// Fixture of the tests of operations 19 to 29: the test's own process as a
// storage client. Beside the normal world of rpmb_env.h it serves the
// storage server's registration ("sst_register", on a thread of its own,
// with every per-client gate) and its own "ta_service" with the
// Usermap_dataspace of the TA runtime, through which the server reaches
// the test's buffers; the test calls libwYsst.
//
// The server maps a client's buffer page by page and writes a writable
// mapping back whole, so the buffers the tests hand over are pages of
// their own (Pages), never shared with memory another thread changes.
#pragma once

#include <sys/mman.h>

#include <thread>

#include "rpmb_env.h"
#include "sst_env.h"
#include "sst_storage_manager.h"
#include "ta_service_objects.h"
#include "wy_sst.h"

namespace opstest {

// Whole pages of their own.
struct Pages {
  uint8_t *p;
  size_t n;
  explicit Pages(size_t bytes) : n((bytes + 4095) & ~size_t(4095)) {
    p = static_cast<uint8_t *>(mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~Pages() { munmap(p, n); }
  Pages(const Pages &) = delete;
  Pages &operator=(const Pages &) = delete;
};

// This process's "ta_service", served by the TA runtime's service thread.
inline kern::Cap_idx own_ta_service() {
  static kern::Cap_idx gate = [] {
    kern::Cap_idx g = kern::cap_alloc();
    kern::create_gate(g);
    vfstest::set_name("ta_service", g);
    std::thread([] { Kta::service_thread_loop(nullptr); }).detach();
    return g;
  }();
  return gate;
}

class Ops_env : public rpmbtest::Rpmb_env {
 public:
  explicit Ops_env(bool program = true, bool virtual_rpmb = false)
      : Rpmb_env(program, {}, virtual_rpmb), mgr_(sst_boot_params()) {
    vfstest::set_name("sst_register", mgr_.gate());
    own_ta_service();
  }

  // Registers `uuid` with this process's service gate; the per-client
  // gate, 0 on a refusal.
  kern::Cap_idx add(const TEE_UUID &uuid, uint64_t kind, uint64_t rpmb_size = 0) {
    kern::Cap_idx slot = kern::cap_alloc();
    int r = sst_register_client(uuid, kind, rpmb_size, own_ta_service(), slot);
    EXPECT_EQ(r, 0);
    return r == 0 ? slot : kern::Cap_invalid;
  }
  // The gate libwYsst calls as "sst_rpmb" and as "sst_vfs".
  static void use(kern::Cap_idx rpmb, kern::Cap_idx vfs = kern::Cap_invalid) {
    if (!kern::cap_is_invalid(rpmb)) vfstest::set_name("sst_rpmb", rpmb);
    if (!kern::cap_is_invalid(vfs)) vfstest::set_name("sst_vfs", vfs);
  }
  sst_storage_manager &manager() { return mgr_.obj(); }

 private:
  ssttest::Served<sst_storage_manager> mgr_;
};

}  // namespace opstest
