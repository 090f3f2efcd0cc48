// The start-up phases (start_core_service) against a scripted init program
// on "ned_goon_signal", with the gateway's real message service carrying
// the reports, and NQ_CMD_BOOT_TEE through the queue. Time is scaled: a
// 15 s wait for a report takes 150 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>

#include "gate_fixture.h"
#include "gate_start.h"
#include "start_gates.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "wygate_services.h"

namespace {

using gwtest::Gateway;
using test::entry;

// What the scripted init program does at each go-on message: report for
// the server it "started" (a report word through "wygate_msg"), end the
// phase, or stay silent.
struct Step {
  enum Kind { Report, End_service, End_tee, Silence } kind;
  uint64_t status = 0;
};

// "ned_goon_signal" as the test library's scripted gate: each go-on
// message (a send: no answer) runs the next step of the script on the
// gate's thread.
class Fake_init {
 public:
  explicit Fake_init(std::deque<Step> script)
      : script_(std::move(script)),
        gate_([this](const kern::test::Scripted_gate::Msg &, kern::Utcb *u) {
          step(u);
          return kern::test::Scripted_gate::Answer{true, {}};
        }, "ned_goon_signal") {}
  unsigned go_ons() const { return go_ons_; }
  // Runs on init's thread just before it ends the CORE_TEE phase.
  std::function<void()> before_tee_end;

 private:
  void step(kern::Utcb *u) {
    ++go_ons_;
    if (script_.empty()) return;
    Step s = script_.front();
    script_.pop_front();
    switch (s.kind) {
      case Step::Report:
        u->mr[0] = WOLK_msg_From_SERVICE;
        u->mr[1] = s.status;
        kern::ipc_call(kern::get_cap("wygate_msg"), kern::Msg_tag(0, 2));
        break;
      case Step::End_service:
        u->mr[0] = WOLK_msg_From_SERVICE_Finish;
        kern::ipc_call(kern::get_cap("wygate_msg"), kern::Msg_tag(0, 1));
        break;
      case Step::End_tee:
        if (before_tee_end) before_tee_end();
        u->mr[0] = WOLK_msg_From_TEE_Finish;
        kern::ipc_call(kern::get_cap("wygate_msg"), kern::Msg_tag(0, 1));
        break;
      case Step::Silence:
        break;
    }
  }

  std::deque<Step> script_;  // only the gate's thread touches it
  std::atomic<unsigned> go_ons_{0};
  kern::test::Scripted_gate gate_;  // last: serves once the rest is made
};

size_t count_of(const std::string &s, const std::string &what) { return kern::test::count_of(s, what); }

TEST(CoreService, PhaseEndsOnItsFinishingWordOrFails) {
  kern::set_time_scale(0.01);
  Gateway::get();
  set_report_thread(kern::thread_self());
  {
    std::string out;
    int r = 0;
    out = kern::test::capture_stdout([&] { r = start_core_service(CORE_SERVICE); });
    EXPECT_EQ(r, -1);
    EXPECT_NE(out.find("failed to query 'ned_goon_signal' cap"), std::string::npos) << out;
  }
  const Step R0{Step::Report, 0}, R5{Step::Report, 5}, End{Step::End_service}, Quiet{Step::Silence};
  struct Case {
    const char *what;
    std::deque<Step> script;
    int result;
    unsigned go_ons;
    std::vector<std::string> lines;
  } cases[] = {
      {"three reports, then the end",
       {R0, R0, R0, End},
       0,
       4,
       {"successed to start core service(num=1)\n", "successed to start core service(num=2)\n",
        "successed to start core service(num=3)\n", "finished to start core service(num=4)\n"}},
      {"a failure status", {R5}, -1, 1, {"failed to start core service(num=1)\n"}},
      {"silence", {Quiet}, -2, 1, {"failed to l4_ipc_wait (err=-2003)\n"}},
      {"silence after a report", {R0, Quiet}, -2, 2,
       {"successed to start core service(num=1)\n", "failed to l4_ipc_wait (err=-2003)\n"}},
  };
  for (Case &c : cases) {
    Fake_init init(c.script);
    int r = 0;
    std::string out = kern::test::capture_stdout([&] { r = start_core_service(CORE_SERVICE); });
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(init.go_ons(), c.go_ons) << c.what;
    for (const std::string &l : c.lines) EXPECT_EQ(count_of(out, l), 1u) << c.what << ": " << out;
    EXPECT_EQ(count_of(out, "start core service(num="), c.lines.size() - (c.result == -2)) << out;
  }
}

TEST(CoreTee, BootTeeBeforeThePhaseIsAnsweredOnlyAtItsEnd) {
  kern::set_time_scale(0.01);
  Gateway &gw = Gateway::get();
  set_report_thread(kern::thread_self());
  ASSERT_TRUE(init_start_gates());

  // NQ_CMD_BOOT_TEE arrives first; its worker waits for the phase.
  const nq_entry boot = entry(NQ_CMD_BOOT_TEE, 0, 1);
  size_t from = gw.posted_count();
  gw.command(boot);

  Fake_init init({{Step::Silence}, {Step::Report, 7}, {Step::Report, 0}, {Step::End_tee}});
  std::atomic<bool> answered_early{true};
  init.before_tee_end = [&] {
    nq_entry e;
    answered_early = gw.echo_of(boot, &e, from, 0);
  };
  int r = -9;
  std::string out = kern::test::capture_stdout([&] { r = start_core_service(CORE_TEE); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(init.go_ons(), 4u);
  EXPECT_FALSE(answered_early) << "NQ_CMD_BOOT_TEE was answered before the phase ended";
  for (const char *l : {"failed to l4_ipc_wait (err=-2003)\n", "skip to start core tee(num=2)\n",
                        "successed to start core tee(num=3)\n", "finished to start core tee(num=4)\n"})
    EXPECT_EQ(count_of(out, l), 1u) << l << " in " << out;
  nq_entry echo;
  ASSERT_TRUE(gw.echo_of(boot, &echo, from));

  // A repeated NQ_CMD_BOOT_TEE: answered at once, nothing more sent to init.
  const nq_entry again = entry(NQ_CMD_BOOT_TEE, 0, 2);
  from = gw.posted_count();
  gw.command(again);
  ASSERT_TRUE(gw.echo_of(again, &echo, from));
  EXPECT_EQ(init.go_ons(), 4u);

  // A report after start-up: answered, not passed on to the main thread.
  kern::Utcb *u = kern::utcb();
  u->mr[0] = WOLK_msg_From_SERVICE;
  u->mr[1] = 0;
  kern::Msg_tag t;
  kern::test::capture_stdout([&] { t = kern::ipc_call(kern::get_cap("wygate_msg"), kern::Msg_tag(0, 2)); });
  EXPECT_FALSE(t.has_error());
  EXPECT_EQ(t.label, 0);
  u->mr[0] = 0x4D41524B;
  kern::ipc_send(kern::thread_self(), kern::Msg_tag(0, 1));
  uint64_t label;
  ASSERT_FALSE(kern::ipc_wait(&label, kern::timeout_rcv_us(10000000)).has_error());
  EXPECT_EQ(u->mr[0], 0x4D41524Bu) << "the late report reached the main thread";
}

long no_semaphore(kern::Cap_idx) { return kern::Err::Nomem; }

TEST(StartService, EndsWithAnErrorWithoutTheFileSemaphore) {
  set_vfs_semaphore_maker(no_semaphore);
  int r = 0;
  std::string out = kern::test::capture_stdout([&] { r = start_service(); });
  set_vfs_semaphore_maker(nullptr);
  EXPECT_LT(r, 0);
  EXPECT_NE(out.find("failed to allocate Semaphore object!"), std::string::npos) << out;
}

}  // namespace
