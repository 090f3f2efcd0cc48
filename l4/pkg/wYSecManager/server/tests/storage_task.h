// The storage server as a task of a test of the security manager, and the
// test process's own service thread through which that server reaches its
// pages, as the security manager runs them.
#pragma once

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/registry.h"
#include "peer.h"
#include "ta_service_objects.h"
#include "test_support.h"

namespace sectest {

// `program` (wYsst or a build of it, in the build's bin/) as a task with
// the capabilities the start-up description gives wYsst: its servers'
// gates with all rights (it binds them), the others R W S; "sst_register"
// then names its gate in this task's table. False when it did not start.
inline bool start_storage_server(const std::string &program, kern::Cap_idx smc, kern::Cap_idx msg) {
  using kern::test::Named_cap;
  kern::Cap_idx lock = kern::cap_alloc();
  kern::create_semaphore(lock, 1);
  const kern::Cap_idx reg = kern::test::new_gate_cap();
  const std::vector<Named_cap> caps = {
      {"sst_register", reg},
      {"sst_key", kern::test::new_gate_cap()},
      {"sst_inf", kern::test::new_gate_cap()},
      {"arm_smc", smc, kern::Rights::RWS},
      {"global_lock", lock, kern::Rights::RWS},
      {"wygate_msg", msg, kern::Rights::RWS},
      {"wymap_map", kern::get_cap("wymap_map"), kern::Rights::RWS},
      {"wymap_map_ns", kern::get_cap("wymap_map_ns"), kern::Rights::RWS},
      {"wygate_vfs", kern::get_cap("wygate_vfs"), kern::Rights::RWS},
  };
  if (kern::cap_is_invalid(kern::test::start_task(kern::test::build_dir() + "/bin/" + program, {"wYsst"}, caps)))
    return false;
  kern::test::set_name("sst_register", reg);
  return true;
}

// This process's "ta_service" handler and Usermap_dataspace on a thread of
// their own; the service gate.
inline kern::Cap_idx start_service_thread() {
  std::promise<kern::Cap_idx> gate;
  std::thread([&gate] {
    kern::Registry reg;
    static Kta::Ta_service_handler handler;
    kern::Cap_idx g = reg.register_obj(&handler);
    reg.register_obj(&Kta::Usermap_dataspace::get());
    gate.set_value(g);
    reg.loop();
  }).detach();
  return gate.get_future().get();
}

// Answers a storage server's start-up report.
struct Report_sink : kern::Server_object {
  kern::Msg_tag dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) override {
    ios.reset_out();
    ios.put<uint64_t>(0);
    return ios.tag(0);
  }
};

}  // namespace sectest
