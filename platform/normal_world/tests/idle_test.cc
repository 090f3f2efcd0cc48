// An idle TEE costs next to nothing: booted as the main job boots it, a TA
// launched and gone again, then left alone for two seconds of its time, the
// whole TEE (normal_world and every process below it) uses at most 1% of a
// core per idle second: 20 ms of processor time. Its time runs ten times
// faster than real time, so the idle two seconds pass in a fifth of a
// second and every periodic wake-up of the TEE comes ten times as often as
// it would; the test waits on the same scaled clock, and what it measures
// is processor time alone, whatever the host's load makes of the wall
// time.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kern/kip.h"

#include "running_tee.h"
#include "tee_client_api.h"

namespace {

const TEEC_UUID Test_kta = {0x01020304, 0x0506, 0x0708,
                            {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
constexpr double Time_scale = 0.1;
constexpr int Idle_tee_ms = 2000;

// Time on a processor of every thread of `pid` and of every process below
// it, in nanoseconds.
uint64_t tree_cpu_ns(pid_t pid) {
  uint64_t ns = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      uint64_t on_cpu = 0;
      if (in >> on_cpu) ns += on_cpu;
    }
    closedir(d);
  }
  for (pid_t c : nwtest::children_of(pid)) ns += tree_cpu_ns(c);
  return ns;
}

TEST(IdleTee, UsesAtMostOnePercentOfACore) {
  nwtest::Running_tee tee(true, {"WY_TIME_SCALE=" + std::to_string(Time_scale)});
  ASSERT_TRUE(tee.ok());
  // Booted: a session on test_kta opened and closed again. At this time
  // scale the driver's wait for the boot is a tenth of its real length, so
  // a slow boot refuses the first opens: they are tried again.
  TEEC_Context ctx{};
  TEEC_Session s{};
  uint32_t origin;
  ASSERT_EQ(TEEC_InitializeContext(tee.device().c_str(), &ctx), TEEC_SUCCESS);
  ASSERT_TRUE(nwtest::eventually([&] {
    TEEC_Operation op{};
    return TEEC_OpenSession(&ctx, &s, &Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) ==
           TEEC_SUCCESS;
  }));
  TEEC_CloseSession(&s);
  TEEC_FinalizeContext(&ctx);
  pid_t loader = tee.loader();
  ASSERT_GT(loader, 0);
  ASSERT_TRUE(nwtest::eventually([&] { return nwtest::ta_processes(loader).empty(); }));

  kern::set_time_scale(Time_scale);
  uint64_t cpu0 = tree_cpu_ns(tee.pid());
  kern::sleep_ms(Idle_tee_ms);
  uint64_t cpu = tree_cpu_ns(tee.pid()) - cpu0;
  kern::set_time_scale(1.0);
  constexpr uint64_t Budget_ns = uint64_t(Idle_tee_ms) * 1000000 / 100;
  EXPECT_LE(cpu, Budget_ns) << "the idle TEE used " << cpu / 1000 << " us of a processor in "
                            << Idle_tee_ms << " ms of its time";
  EXPECT_TRUE(tee.alive());
}

}  // namespace
