// Registration of the client pool: once, with a size, when it can be mapped.
#include <gtest/gtest.h>

#include "front_end.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kta_loader_protocol.h"
#include "loader_fixture.h"

using namespace kta_test;

namespace {

// The steps depend on their order: shm_pool is shared by the whole program and the test never
// takes a registration back, so everything that needs an unregistered pool comes before the one
// success.
TEST(Pool, RegisteredOnceForTheLoadersLife) {
  kern::kip_set_log_threshold(0);
  KtaLoader::set_pool_map(Test_pool::map);
  KtaLoader::Server thread;
  KtaLoader::Kta_loader_server loader;
  kern::Cap_idx gate = thread.registry()->register_obj(&loader);
  // Sends one registration and returns what was logged meanwhile. The reply is label 0 without
  // words whether the pool was taken or refused, so only the log and registered() tell the
  // outcomes apart.
  auto reg = [&](uint64_t pa, uint32_t size) {
    kern::Utcb *u = kern::utcb();
    u->mr[0] = KTA_LOADER_REGISTER_SHM_POOL;
    u->mr[1] = pa;
    u->mr[2] = size;
    std::string log;
    log = capture_stdout([&] {
      kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(0, 3));
      EXPECT_EQ(t.label, 0);
      EXPECT_EQ(t.words, 0);
    });
    return log;
  };
  constexpr uint64_t P = Test_pool::Pool_pa;
  constexpr uint64_t Other = 0x90000000;

  // Before any registration every request fails its range test.
  put_msg(P, KTA_MSG_CMD_CLOSE_SESSION, 0, 1, {});
  std::string log = capture_stdout([&] { EXPECT_EQ(request(P), 0); });
  EXPECT_NE(log.find("Bad arg address 0x88000000"), std::string::npos);
  // The request call itself gives 0 even for a bad address; the untouched result field shows that
  // nothing was written to the message.
  EXPECT_EQ(header(P).ret, Untouched);

  EXPECT_NE(reg(P, 0).find("shm pool size == 0"), std::string::npos);
  EXPECT_FALSE(KtaLoader::shm_pool.registered());
  EXPECT_NE(reg(Other, 0x1000).find("failed (-3) to map shm pool"), std::string::npos);
  EXPECT_FALSE(KtaLoader::shm_pool.registered());
  EXPECT_NE(reg(P, Test_pool::Pool_size).find("shm_pool register success, pa 0x88000000"),
            std::string::npos);
  EXPECT_TRUE(KtaLoader::shm_pool.registered());
  // This range starts inside the pool already registered.
  EXPECT_NE(reg(P + 0x1000, 0x1000).find("shm pool already registered"), std::string::npos);

  // The first pool stays: its whole range serves.
  put_msg(P + Test_pool::Pool_size - 32, KTA_MSG_CMD_CLOSE_SESSION, 0, 1, {});
  // The message starts 32 bytes before the end of the first pool. Had the 0x1000-byte range
  // replaced it, this address would fail the range test and ret would not become 0.
  request(P + Test_pool::Pool_size - 32);
  EXPECT_EQ(header(P + Test_pool::Pool_size - 32).ret, 0u);
  // The loader object lives on this stack frame, so the registry must let go of it before it is
  // destroyed.
  thread.registry()->unregister_obj(&loader);
}

}  // namespace
