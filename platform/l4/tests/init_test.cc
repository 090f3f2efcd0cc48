// The init stand-in: reading descriptions, starting programs in order,
// reporting a program that cannot start by its name.
#include <gtest/gtest.h>

#include <sstream>

#include "init.h"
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

}  // namespace
