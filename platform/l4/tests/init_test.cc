// The init stand-in: reading descriptions, starting programs in order,
// reporting a program that cannot start by its name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "init.h"
#include "kern/boot.h"
#include "peer.h"

using namespace kern;

namespace {

TEST(Init, ParsesDescriptions) {
  std::istringstream good(R"(# a comment
gate tee_server_s
sem global_lock 1
program wYktaLoader wYktaLoader --x   # trailing comment
  cap tee_server_s tee_server_s all
  cap global_lock global_lock rws
program wYgate wYgate
  cap kta_loader tee_server_s rw
  start goon
send wygate_msg 0x43
)");
  init::Description d;
  std::string err;
  ASSERT_TRUE(init::parse(good, d, err)) << err;
  ASSERT_EQ(d.objects.size(), 2u);
  EXPECT_EQ(d.objects[1].count, 1u);
  ASSERT_EQ(d.programs.size(), 2u);
  EXPECT_EQ(d.programs[0].args, std::vector<std::string>{"--x"});
  EXPECT_EQ(d.programs[0].caps[1].rights, Rights::RWS);
  EXPECT_TRUE(d.programs[1].on_goon);
  EXPECT_EQ(d.programs[1].caps[0].rights, Rights::RW);
  ASSERT_EQ(d.sends.size(), 1u);
  EXPECT_EQ(d.sends[0].words, std::vector<uint64_t>{0x43});

  struct Bad {
    const char *text, *msg;
  } bad[] = {
      {"cap a b\n", "line 1: cap outside a program"},
      {"program p p\n  cap a_name_of_seventeen b\n", "line 2: name longer than 16 characters"},
      {"program p p\n  cap a b everything\n", "line 2: unknown rights everything"},
      {"program p p\n  start later\n", "line 2: start must be now or goon"},
      {"frobnicate\n", "line 1: cannot read"},
  };
  for (const Bad &b : bad) {
    std::istringstream in(b.text);
    init::Description x;
    EXPECT_FALSE(init::parse(in, x, err)) << b.text;
    EXPECT_EQ(err.rfind(b.msg, 0), 0u) << err;
  }
}

TEST(Init, BootsTwoProgramsAndEndsWithTheClient) {
  std::istringstream in(R"(gate hello
program hello_server hello_server
  cap hello hello all
program hello_client hello_client
  cap hello hello rws
)");
  init::Description d;
  std::string err;
  ASSERT_TRUE(init::parse(in, d, err));
  init::System sys(d, test::build_dir() + "/bin");
  ASSERT_EQ(sys.boot(), 0);
  EXPECT_EQ(sys.serve("hello_client"), 0);
}

TEST(Init, ProgramThatCannotStartIsNamed) {
  std::istringstream in("gate g\nprogram ghost no_such_program\n  cap g g\n");
  init::Description d;
  std::string err;
  ASSERT_TRUE(init::parse(in, d, err));
  init::System sys(d, test::build_dir() + "/bin");
  testing::internal::CaptureStderr();
  EXPECT_LT(sys.boot(), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("init: cannot start ghost"), std::string::npos) << out;

  std::istringstream in2("program p kern_peer exit 0\n  cap x nothing\n");
  init::Description d2;
  ASSERT_TRUE(init::parse(in2, d2, err));
  init::System sys2(d2, test::build_dir() + "/bin");
  testing::internal::CaptureStderr();
  EXPECT_LT(sys2.boot(), 0);
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("init: cannot start p: no object \"nothing\""), std::string::npos) << out;
}

TEST(Init, GoOnMessagesStartTheNextProgram) {
  std::istringstream in(R"(program first kern_peer exit 3
  start goon
program second kern_peer exit 4
  start goon
)");
  init::Description d;
  std::string err;
  ASSERT_TRUE(init::parse(in, d, err));
  init::System sys(d, test::build_dir() + "/bin");
  ASSERT_EQ(sys.boot(), 0);
  long v = -1;
  EXPECT_FALSE(sys.exit_of("first", &v)) << "nothing starts before a go-on message";
  Cap_idx goon = sys.object("ned_goon_signal");
  std::thread gateway([&] {
    ipc_call(goon, Msg_tag(0));  // the first program
    ipc_call(goon, Msg_tag(0));  // the second
  });
  EXPECT_EQ(sys.serve("first"), 3);
  EXPECT_EQ(sys.serve("second"), 4);
  gateway.join();
}

TEST(Init, ParsesObjectsOfOtherKindsAndPhases) {
  std::istringstream in(R"(inherit arm_smc
sink km_server_sta
empty sst_inf
gate wygate_msg
program loader p
  start goon
phase wygate_msg 0x43
program storage p
  start goon
program secman p
  start goon
phase wygate_msg 0x44 7
)");
  init::Description d;
  std::string err;
  ASSERT_TRUE(init::parse(in, d, err)) << err;
  ASSERT_EQ(d.objects.size(), 4u);
  EXPECT_EQ(d.objects[0].kind, init::Object::Inherit);
  EXPECT_EQ(d.objects[1].kind, init::Object::Sink);
  EXPECT_EQ(d.objects[2].kind, init::Object::Empty);
  ASSERT_EQ(d.programs.size(), 3u);
  EXPECT_EQ(d.programs[0].phase, 0u);
  EXPECT_EQ(d.programs[1].phase, 1u);
  EXPECT_EQ(d.programs[2].phase, 1u);
  ASSERT_EQ(d.phase_ends.size(), 2u);
  EXPECT_EQ(d.phase_ends[1].words, (std::vector<uint64_t>{0x44, 7}));

  std::istringstream bad("inherit a_name_of_seventeen\n");
  EXPECT_FALSE(init::parse(bad, d, err));
}

// Receives what init sends to a gate it made, on a thread of the test.
class Gate_listener {
 public:
  explicit Gate_listener(Cap_idx gate) {
    th_ = std::thread([this, gate] {
      gate_bind(gate, thread_self(), 0x80);
      self_ = thread_self();
      bound_ = true;
      Utcb *u = utcb();
      for (;;) {
        uint64_t label;
        Msg_tag t = ipc_wait(&label);
        if (t.has_error()) continue;
        if (label == 0) return;  // the stop
        std::lock_guard l(lock_);
        got_.emplace_back(u->mr, u->mr + t.words);
        cv_.notify_all();
      }
    });
    while (!bound_.load()) std::this_thread::yield();
  }
  ~Gate_listener() {
    ipc_send(self_, Msg_tag(0));
    th_.join();
  }
  bool wait(size_t n) {
    std::unique_lock l(lock_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return got_.size() >= n; });
  }
  std::vector<std::vector<uint64_t>> got() {
    std::lock_guard l(lock_);
    return got_;
  }

 private:
  std::thread th_;
  std::atomic<bool> bound_{false};
  Cap_idx self_ = Cap_invalid;
  std::mutex lock_;  // guards got_
  std::condition_variable cv_;
  std::vector<std::vector<uint64_t>> got_;
};

TEST(Init, GoOnPhasesEndWithTheirMessages) {
  std::istringstream in(R"(gate msg
program first kern_peer exit 3
  start goon
program second kern_peer exit 4
  start goon
phase msg 0x43
phase msg 0x44
program late kern_peer exit 5
  start goon
)");
  init::Description d;
  std::string err;
  ASSERT_TRUE(init::parse(in, d, err)) << err;
  init::System sys(d, test::build_dir() + "/bin");
  ASSERT_EQ(sys.boot(), 0);
  Gate_listener msg(sys.object("msg"));
  std::thread serving([&] { EXPECT_EQ(sys.serve(""), -1); });
  Cap_idx goon = sys.object("ned_goon_signal");
  long v = 0;
  auto go_on = [&] { ipc_send(goon, Msg_tag(0)); };
  // Waits (real time, bounded) for a program's exit signal.
  auto ended = [&](const char *name) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sys.exit_of(name, &v) && std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
    return sys.exit_of(name, &v);
  };

  // Phase 1: two programs, then its end.
  go_on();
  ASSERT_TRUE(ended("first"));
  EXPECT_EQ(v, 3);
  go_on();
  ASSERT_TRUE(ended("second"));
  EXPECT_EQ(v, 4);
  EXPECT_TRUE(msg.got().empty());
  go_on();
  ASSERT_TRUE(msg.wait(1));
  EXPECT_EQ(msg.got()[0], std::vector<uint64_t>{0x43});
  // Phase 2 holds no program: its first go-on ends it.
  go_on();
  ASSERT_TRUE(msg.wait(2));
  EXPECT_EQ(msg.got()[1], std::vector<uint64_t>{0x44});
  // The last phase has no end message.
  go_on();
  ASSERT_TRUE(ended("late"));
  EXPECT_EQ(v, 5);
  go_on();
  sys.stop();
  serving.join();
  EXPECT_EQ(msg.got().size(), 2u);
}

// A program ends before it binds its gate: init destroys the gate, and a
// caller that waits on it fails with an IPC error instead of waiting for
// ever. Gates that another program may still bind, or that the ended
// program was only to call, stay.
TEST(Init, GatesOnlyAnEndedProgramWouldBindAreDestroyed) {
  std::istringstream in(R"(gate own
gate shared
gate called
program binder kern_peer exit 0
  cap own own
  cap shared shared all
  cap called called rws
  start goon
program other kern_peer sleep
  cap shared shared
)");
  init::Description d;
  std::string err;
  ASSERT_TRUE(init::parse(in, d, err)) << err;
  init::System sys(d, test::build_dir() + "/bin");
  ASSERT_EQ(sys.boot(), 0);
  // The test's own copies, as a caller in another program holds them.
  Cap_idx own = cap_alloc(), shared = cap_alloc(), called = cap_alloc();
  ASSERT_TRUE(cap_copy(own, sys.object("own"), Rights::RWS));
  ASSERT_TRUE(cap_copy(shared, sys.object("shared"), Rights::RWS));
  ASSERT_TRUE(cap_copy(called, sys.object("called"), Rights::RWS));
  std::thread serving([&] { EXPECT_EQ(sys.serve(""), -1); });

  // (1) A call that waits for the binder, which then starts and ends.
  std::atomic<bool> returned{false};
  uint64_t error = 0;
  std::thread caller([&] {
    Msg_tag t = ipc_call(own, Msg_tag(0));
    error = t.has_error() ? utcb()->error : 0;
    returned = true;
  });
  testing::internal::CaptureStderr();
  ipc_send(sys.object("ned_goon_signal"), Msg_tag(0));
  caller.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(error, Ipc_err::Gone);
  // (2) Later calls fail at once; a program started now finds an empty slot.
  EXPECT_EQ(ipc_error(ipc_call(own, Msg_tag(0))), Ipc_err::Gone);
  EXPECT_EQ(cap_type(sys.object("own")), Obj_type::Empty);
  // (3) "shared" may still be bound by "other", "called" was never the
  // ended program's to bind: both still wait for a binder.
  EXPECT_EQ(ipc_error(ipc_call(shared, Msg_tag(0), timeout_us(20000))), Ipc_err::Rcv_timeout);
  EXPECT_EQ(ipc_error(ipc_call(called, Msg_tag(0), timeout_us(20000))), Ipc_err::Rcv_timeout);
  sys.stop();
  serving.join();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("init: binder ended: its gate \"own\" is destroyed"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"shared\" is destroyed"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"called\" is destroyed"), std::string::npos) << out;
}

TEST(Init, InheritedSinkAndEmptyObjectsAndAStopThatEndsThePrograms) {
  Cap_idx given = test::new_gate_cap();
  ASSERT_TRUE(add_name("given_cap", given));
  std::istringstream in(R"(inherit given_cap
sink outside
empty absent
program waiter kern_peer sleep
  cap given given_cap rws
  cap absent absent rws
)");
  init::Description d;
  std::string err;
  ASSERT_TRUE(init::parse(in, d, err)) << err;
  init::System sys(d, test::build_dir() + "/bin");
  ASSERT_EQ(sys.boot(), 0);
  EXPECT_EQ(sys.object("given_cap"), get_cap("given_cap"));
  EXPECT_EQ(cap_type(sys.object("absent")), Obj_type::Empty);
  EXPECT_GT(sys.pid("waiter"), 0);
  std::thread serving([&] { EXPECT_EQ(sys.serve(""), -1); });

  // A sink answers every call with 0 and keeps its words.
  Utcb *u = utcb();
  u->mr[0] = 1;
  u->mr[1] = 0xAB;
  u->mr[2] = 0xCD;
  Msg_tag t = ipc_call(sys.object("outside"), Msg_tag(0, 3));
  EXPECT_FALSE(t.has_error());
  EXPECT_EQ(t.label, 0);
  ASSERT_EQ(sys.sink_messages("outside").size(), 1u);
  EXPECT_EQ(sys.sink_messages("outside")[0], (std::vector<uint64_t>{1, 0xAB, 0xCD}));

  // The stop ends the program that would run for ever.
  sys.stop();
  serving.join();
  long v = 0;
  EXPECT_TRUE(sys.exit_of("waiter", &v));

  // A name init was not given cannot be inherited.
  std::istringstream missing("inherit not_given\n");
  init::Description d2;
  ASSERT_TRUE(init::parse(missing, d2, err));
  init::System sys2(d2, test::build_dir() + "/bin");
  testing::internal::CaptureStderr();
  EXPECT_LT(sys2.boot(), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("\"not_given\" was not given to init"), std::string::npos) << out;
}

// The program ned_init, started by hand: SIGTERM ends what it started,
// then init itself, with exit status 0.
TEST(Init, TermSignalEndsTheProgramsAndInit) {
  char dir[] = "/tmp/ned_init_test.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string cfg = std::string(dir) + "/sleep.cfg";
  {
    std::ofstream out(cfg);
    out << "program sleeper kern_peer sleep\n";
  }
  std::string init = test::build_dir() + "/bin/ned_init";
  pid_t pid = fork();
  if (pid == 0) {
    execl(init.c_str(), "ned_init", cfg.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Waits (real time, bounded) until the program runs as init's child.
  // Children of any of init's threads (the layer forks from a thread of
  // its own).
  auto children = [&] {
    std::vector<int> c;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(tasks.c_str())) {
      while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/children");
        for (int x; in >> x;) c.push_back(x);
      }
      closedir(d);
    }
    return c;
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<int> kids;
  while ((kids = children()).empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  ASSERT_EQ(kids.size(), 1u);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(kill(kids[0], 0), 0) << "the program outlived init";
  unlink(cfg.c_str());
  rmdir(dir);
}

}  // namespace
