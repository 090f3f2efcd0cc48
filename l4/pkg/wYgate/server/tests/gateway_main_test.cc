// The gateway program wYgate as a process of its own, started by this test
// with a scripted monitor, interrupt controller, init program and
// memory-map server: the ways a start fails.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "gate_fixture.h"
#include "kern/boot.h"
#include "kern/kip.h"
#include "kern/task.h"
#include "peer.h"
#include "smc_ids.h"
#include "wygate_services.h"

namespace {

using kern::test::Scripted_gate;

// The scripted init program: at each go-on message it sends the next word
// of its script to the gateway's "wygate_msg" as a report ({0x41, status}),
// or the end of CORE_SERVICE (End), or nothing (Silence).
class Init_script {
 public:
  // The two top values of the 64-bit range serve as markers; a smaller word, such as 0 or 5, is
  // sent as a status.
  static constexpr uint64_t End = ~0ull - 1, Silence = ~0ull;

  Init_script(kern::Cap_idx msg, std::deque<uint64_t> script)
      : msg_(msg), goon_("init_goon"), script_(std::move(script)) {}
  kern::Cap_idx gate() const { return goon_.gate(); }
  size_t go_ons() { return goon_.msgs().size(); }

  // Serves the script until the gateway has asked `n` times.
  void run(size_t n) {
    // The wait is for a running total: one message in the first round, two in the second. A wait
    // that fails ends the loop early.
    for (size_t done = 0; done < n && goon_.wait_msgs(done + 1, 30000); ++done) {
      // An exhausted script acts like Silence: the message is counted and nothing is sent.
      if (script_.empty()) continue;
      uint64_t w = script_.front();
      script_.pop_front();
      kern::Utcb *u = kern::utcb();
      if (w == Silence) continue;
      if (w == End) {
        u->mr[0] = WOLK_msg_From_SERVICE_Finish;
        // The message service replies after report() has tried to pass the word to the main
        // thread, so the script does not run ahead of the gateway.
        kern::ipc_call(msg_, kern::Msg_tag(0, 1));
      } else {
        u->mr[0] = WOLK_msg_From_SERVICE;
        u->mr[1] = w;
        kern::ipc_call(msg_, kern::Msg_tag(0, 2));
      }
    }
  }

 private:
  kern::Cap_idx msg_;
  Scripted_gate goon_;
  std::deque<uint64_t> script_;
};

// Each test has its own monitor, gates and gateway task. Changed monitor answers must be set
// before run(), which starts the program and blocks until it ends.
class Gateway_program : public ::testing::Test {
 protected:
  Gateway_program() {
    kern::set_time_scale(0.01);
    kern::kip_set_log_threshold(2);
    for (kern::Cap_idx &g : services_) {
      g = kern::cap_alloc();
      kern::create_gate(g);
    }
    icu_ = kern::cap_alloc();
    kern::create_icu(icu_);
    // Reply word 0 is the interrupt number. 0x33 lets the start get past this step; a test that
    // sets another answer for the same id replaces this one.
    monitor_.answer(T_GET_NOTIFY_IRQ, {0, 4, {0x33, 0, 0, 0}});
  }
  ~Gateway_program() override {
    if (!kern::cap_is_invalid(task_)) kern::cap_free(task_);
  }

  // Starts wYgate and waits for its end; its standard output.
  std::string run(Init_script &init, size_t go_ons, long *exit_value) {
    // A failed ASSERT leaves only this lambda, and run() still returns the captured text. The
    // tests preset the exit value to -1, so a program that never started also fails their check
    // for 0.
    return kern::test::capture_stdout([&] {
      task_ = kern::cap_alloc();
      ASSERT_EQ(kern::create_task(task_), 0);
      const char *names[] = {"wygate_vfs", "wygate_msg", "wygate_irq_state", "wygate_reetime"};
      std::vector<kern::Cap_entry> table;
      // Eight capabilities are given below, one slot each, so they take slots 32 to 39.
      uint64_t slot = 32;
      auto give = [&](const char *name, kern::Cap_idx cap) {
        kern::Cap_idx dst = kern::cap_from_slot(slot++);
        kern::task_map(task_, cap, dst);
        kern::Cap_entry e{dst, 0, {}};
        memcpy(e.name, name, strlen(name));
        table.push_back(e);
      };
      for (int i = 0; i < 4; ++i) give(names[i], services_[i]);
      give("arm_smc", kern::get_cap("arm_smc"));
      give("icu", icu_);
      give("ned_goon_signal", init.gate());
      give("wymap_map_ns", wymap_.gate());
      // The parent slot leads to exits_, which is how the exit value read below gets here.
      kern::task_map(task_, exits_.gate(), kern::cap_from_slot(kern::Std_slot::Parent),
                     kern::Rights::RWS);
      kern::task_set_names(task_, table);
      std::string path = kern::test::build_dir() + "/bin/wYgate";
      ASSERT_EQ(kern::task_start(task_, path, {"wYgate"}), 0);
      init.run(go_ons);
      ASSERT_TRUE(exits_.next(exit_value, 30000)) << "wYgate did not end";
    });
  }

  // Index 1 follows the order of names in run(), where "wygate_msg" comes second.
  kern::Cap_idx msg_gate() const { return services_[1]; }

  kern::test::Fake_monitor monitor_;
  kern::Cap_idx services_[4];
  kern::Cap_idx icu_;
  Scripted_gate wymap_{"t_wymap"};
  kern::test::Exit_listener exits_;
  kern::Cap_idx task_ = kern::Cap_invalid;
};

TEST_F(Gateway_program, FailureStatusDuringCoreServiceEndsTheStart) {
  // Status 0 passes the first service and brings a second go-on message; status 5 then fails the
  // second service, hence two go-ons.
  Init_script init(msg_gate(), {0, 5});
  long value = -1;
  std::string out = run(init, 2, &value);
  // The program ends with 0 even when the start fails, so the failure has to be read from the
  // output and from T_BOOT_FAILED.
  EXPECT_EQ(value, 0);
  EXPECT_NE(out.find("successed to start core service(num=1)"), std::string::npos) << out;
  EXPECT_NE(out.find("failed to start core service(num=2)"), std::string::npos) << out;
  EXPECT_NE(out.find("failed to start core service(1)(err=-1)"), std::string::npos) << out;
  EXPECT_EQ(monitor_.count(T_BOOT_FAILED), 1u);
  EXPECT_EQ(monitor_.count(T_GET_NQ_MEMORY), 0u);
  EXPECT_EQ(monitor_.calls().back().w[0], T_BOOT_FAILED);
}

TEST_F(Gateway_program, SilenceDuringCoreServiceEndsTheStart) {
  // The go-on message is taken but no report follows, so the gateway's wait fails and the phase
  // ends with -2, not the -1 of a bad status.
  Init_script init(msg_gate(), {Init_script::Silence});
  long value = -1;
  std::string out = run(init, 1, &value);
  EXPECT_EQ(value, 0);
  EXPECT_NE(out.find("failed to l4_ipc_wait (err=-2003)"), std::string::npos) << out;
  EXPECT_NE(out.find("failed to start core service(1)(err=-2)"), std::string::npos) << out;
  EXPECT_EQ(monitor_.count(T_BOOT_FAILED), 1u);
}

TEST_F(Gateway_program, FailedQueueMemoryCallMapsNothing) {
  // A label other than 0 makes do_smc_call return -2 without storing any reply word, so the
  // nonzero words here must never reach the memory-map server.
  monitor_.answer(T_GET_NQ_MEMORY, {-22, 4, {0, 0x80000000, 0x3000, 0}});
  Init_script init(msg_gate(), {Init_script::End});
  long value = -1;
  std::string out = run(init, 1, &value);
  EXPECT_EQ(value, 0);
  EXPECT_NE(out.find("finished to start core service(num=1)"), std::string::npos) << out;
  EXPECT_NE(out.find("failed to map queue memory(err=-2)"), std::string::npos) << out;
  EXPECT_EQ(monitor_.count(T_GET_NQ_MEMORY), 1u);
  EXPECT_EQ(monitor_.count(T_BOOT_FAILED), 1u);
  EXPECT_EQ(monitor_.count(T_GATEWAY_READY), 0u);
  EXPECT_TRUE(wymap_.msgs().empty()) << "the memory-map server was asked to map";
}

TEST_F(Gateway_program, NegativeInterruptNumberEndsTheStart) {
  // The call itself succeeds with label 0; 0xFFFFFFFF taken as a signed 32-bit number is -1.
  monitor_.answer(T_GET_NOTIFY_IRQ, {0, 4, {0xFFFFFFFF, 0, 0, 0}});
  Init_script init(msg_gate(), {});
  long value = -1;
  // With no go-ons to serve, run() goes straight to waiting for the program's end.
  std::string out = run(init, 0, &value);
  EXPECT_EQ(value, 0);
  EXPECT_NE(out.find("failed to acquire irqnum(num=-1)"), std::string::npos) << out;
  EXPECT_EQ(monitor_.count(T_BOOT_FAILED), 1u);
  EXPECT_EQ(init.go_ons(), 0u);
}

}  // namespace
