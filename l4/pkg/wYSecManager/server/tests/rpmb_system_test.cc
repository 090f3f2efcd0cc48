// The secure store through a real storage server onto the normal world's
// RPMB device model, each run of the client a process of its own
// (rpmb_client.cc): counters that survive restarts of the client and of
// wYsst, a spoiled write response that the storage server's retry absorbs,
// and spoiled reads that write nothing over their blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures_io.h"

using namespace sectest;

namespace {

struct Client_run {
  std::string out;                     // everything the run printed
  std::vector<std::string> results;    // its "@ " lines, without the "@ "
  int status = -1;
  bool has(const std::string &line) const {
    for (const std::string &r : results)
      if (r == line) return true;
    return false;
  }
  bool logged(const std::string &text) const { return out.find(text) != std::string::npos; }
};

std::string build_dir() {
  const char *b = getenv("WY_BUILD_DIR");
  return b ? b : ".";
}

// One run of the client over the device in `dir`.
Client_run run(const Dir &dir, const std::string &steps) {
  Client_run r;
  std::string cmd = build_dir() + "/bin/secmgr_rpmb_client " + dir.path() + " " + steps + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[1024];
  while (fgets(line, sizeof(line), p)) {
    r.out += line;
    std::string l(line);
    if (l.rfind("@ ", 0) == 0) r.results.push_back(l.substr(2, l.find_last_not_of("\n") - 1));
  }
  r.status = pclose(p);
  return r;
}

#define EXPECT_RESULT(run, line) EXPECT_TRUE((run).has(line)) << "no \"" << (line) << "\" in\n" << (run).out

TEST(SecmgrRpmbSystem, CountersSurviveRestartsOfTheClientAndTheStorageServer) {
  Dir dir;
  // An unprogrammed device: the key state says so and the store cannot
  // start (the security manager never programs the key).
  Client_run a = run(dir, "status read 188 start program status start raise 1 3 raise 2 9 query 1 query 2");
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_RESULT(a, "register 0");
  EXPECT_RESULT(a, "status 1");
  EXPECT_RESULT(a, "read 188 " + std::to_string(int(0xFFFF0007)));
  EXPECT_RESULT(a, "start -1");
  EXPECT_RESULT(a, "program 0");
  EXPECT_RESULT(a, "status 0");
  EXPECT_RESULT(a, "start 0");
  EXPECT_RESULT(a, "raise 1 3 0");
  EXPECT_RESULT(a, "raise 2 9 0");
  EXPECT_RESULT(a, "query 1 0 3");

  Client_run b = run(dir, "start query 1 query 2 query 3 raise 1 5 raise 2 4");
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_RESULT(b, "query 1 0 3");
  EXPECT_RESULT(b, "query 2 0 9");
  EXPECT_RESULT(b, "query 3 0 0");
  EXPECT_RESULT(b, "raise 1 5 0");
  EXPECT_RESULT(b, "raise 2 4 -1");

  Client_run c = run(dir, "start query 1 query 2");
  EXPECT_RESULT(c, "query 1 0 5");
  EXPECT_RESULT(c, "query 2 0 9");
}

TEST(SecmgrRpmbSystem, ASpoiledWriteResponseIsAbsorbedByTheRetry) {
  Dir dir;
  Client_run a = run(dir, "program start raise 1 3 spoil-write raise 1 4 query 1");
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_RESULT(a, "raise 1 4 0");
  EXPECT_TRUE(a.logged("Write resp unpack verify failed, retrying")) << a.out;
  Client_run b = run(dir, "start query 1");
  EXPECT_RESULT(b, "query 1 0 4");
}

// Records 1 to 4 lie in the first TA-info block, record 5 in the second.
// A read of either spoiled at start-up leaves the store not ready and
// writes nothing; the next start-up reads them again, and every record is
// there, then and after a restart.
TEST(SecmgrRpmbSystem, SpoiledReadsWriteNothingOverTheirBlocks) {
  Dir dir;
  Client_run a = run(dir, "program start raise 1 1 raise 2 2 raise 3 3 raise 4 4 raise 5 5");
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_RESULT(a, "raise 5 5 0");
  const Bytes image = read_bytes(dir / "rpmb.img");

  // The first read after the warm-up is the control block's, the third
  // the second TA-info block's.
  Client_run b = run(dir, "read 0 spoil-read 0 start spoil-read 2 start start query 1 query 5");
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_TRUE(b.logged("control frame is un-reachable!")) << b.out;
  EXPECT_TRUE(b.logged("fail to load frames")) << b.out;
  EXPECT_RESULT(b, "query 1 0 1");
  EXPECT_RESULT(b, "query 5 0 5");
  EXPECT_EQ(read_bytes(dir / "rpmb.img"), image) << "nothing was written";

  Client_run c = run(dir, "start raise 5 6 query 1 query 2 query 3 query 4 query 5");
  for (int n = 1; n <= 4; ++n) EXPECT_RESULT(c, "query " + std::to_string(n) + " 0 " + std::to_string(n));
  EXPECT_RESULT(c, "query 5 0 6");
}

}  // namespace
