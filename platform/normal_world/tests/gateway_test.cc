// The two real ends of the notification queue together: the gateway's
// dispatcher (with do_smc_call, register_irq and nq_irq_handler) against
// the normal world's driver and agent. The handlers stand in for the
// gateway's and the loader's, which live elsewhere.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fixtures.h"
#include "kern/mem.h"
#include "kta_msg.h"
#include "nq_cmd.h"
#include "nq_dispatcher.h"
#include "nq_irq.h"
#include "nw/normal_world.h"
#include "smc_call.h"
#include "vfs_share_memory.h"

namespace {

struct Seen {
  std::mutex lock;  // guards everything below
  std::condition_variable cv;
  uint64_t vfs_pa = 0, vfs_size = 0, pool_pa = 0;
  std::vector<nq_entry> answers;
} seen;

void setup_secure_service(nq_entry *e) {
  std::lock_guard l(seen.lock);
  seen.vfs_pa = e->param0;
  seen.vfs_size = e->param1;
}
void boot_tee(nq_entry *) {}
// The loader's part, cut down: an invoke adds one to its value.
void clientapi(nq_entry *e) {
  if (e->type == NQ_CLIENTAPI_REGISTER_SHM) {
    std::lock_guard l(seen.lock);
    seen.pool_pa = e->param0;
    return;
  }
  auto *m = static_cast<Kta_msg_arg *>(kern::phys_ptr(e->param0, e->param1));
  if (!m) return;
  m->params[0].a += 1;
  m->ret = 0;
  m->ret_origin = 4;
}
void ree_answer(nq_entry *e) {
  std::lock_guard l(seen.lock);
  seen.answers.push_back(*e);
  seen.cv.notify_all();
}

nq_entry wait_answer(uint64_t type) {
  std::unique_lock l(seen.lock);
  seen.cv.wait_for(l, std::chrono::seconds(10), [&] {
    for (auto &a : seen.answers)
      if (a.type == type) return true;
    return false;
  });
  for (auto it = seen.answers.begin(); it != seen.answers.end(); ++it)
    if (it->type == type) {
      nq_entry a = *it;
      seen.answers.erase(it);
      return a;
    }
  return {};
}

TEST(GatewayAndNormalWorld, StartUpRequestsAndAnswers) {
  nwtest::Temp_dir tmp;
  nw::Config cfg = nwtest::config_in(tmp);
  cfg.device.clear();
  nw::Normal_world world(cfg);
  ASSERT_TRUE(world.ok());
  world.publish_names();
  world.agent().set_clocks([] { return uint64_t(12) * 1000000 + 345678; },
                           [] { return uint64_t(99) * 1000000; });

  // The gateway's steps, with its own library.
  Nq_dispatcher &d = Nq_dispatcher::instance();
  d.add_async_handler(NQ_CMD_SETUP_SECURE_SERVICE, 1, setup_secure_service);
  d.add_async_handler(NQ_CMD_BOOT_TEE, 1, boot_tee);
  d.add_async_handler(NQ_CMD_CLIENTAPI, 1, clientapi);
  d.add_sync_handler(NQ_CMD_REE_ANSWER, ree_answer);
  uint64_t irq = 0, pa = 0, size = 0;
  ASSERT_EQ(do_smc_call(T_GET_NOTIFY_IRQ, &irq, nullptr, nullptr), 0);
  ASSERT_NE(register_irq(uint32_t(irq), nq_irq_handler, nullptr, 0), nullptr);
  ASSERT_EQ(do_smc_call(T_GET_NQ_MEMORY, nullptr, &pa, &size), 0);
  auto *nq = static_cast<uint8_t *>(kern::phys_ptr(pa, size));
  ASSERT_NE(nq, nullptr);
  uint32_t len = NQ_BUILD_TAG_LEN;
  memcpy(nq, &len, 4);
  memset(nq + 4, 'T', NQ_BUILD_TAG_LEN);
  uint32_t r = uint32_t(size / 3);
  d.init(4, nq, r, nq + r, r, nq + 2 * r, r);
  ASSERT_EQ(do_smc_call(T_GATEWAY_READY, nullptr, nullptr, nullptr), 0);

  // The normal world boots the TEE through the queue.
  ASSERT_TRUE(world.driver().wait_state(nw::Driver::State::Started));
  EXPECT_EQ(world.driver().build_tag(), std::string(NQ_BUILD_TAG_LEN, 'T'));
  {
    std::lock_guard l(seen.lock);
    EXPECT_EQ(seen.vfs_pa, cfg.layout.vfs_pa);
    EXPECT_EQ(seen.vfs_size, cfg.layout.vfs_size);
    EXPECT_EQ(seen.pool_pa, cfg.layout.pool_pa);
  }

  // A time request and its answer.
  nq_entry req{};
  req.command = NQ_CMD_REE_ANSWER;
  req.type = NQ_TYPE_REETIME;
  req.cookie = 5;
  req.param0 = NQ_REETIME_UPTIME;
  d.post_response(req);
  nq_entry a = wait_answer(NQ_TYPE_REETIME);
  EXPECT_EQ(a.command, NQ_CMD_REE_ANSWER);
  EXPECT_EQ(a.param1, 12u);
  EXPECT_EQ(a.param2, 345678u);

  // A file request in the registered buffer.
  auto *shm = static_cast<vfs_share_memory *>(kern::phys_ptr(cfg.layout.vfs_pa, cfg.layout.vfs_size));
  const char path[] = "/data/vendor/pqs/through_the_gateway";
  shm->command = VFS_CMD_OPEN;
  shm->arg0 = 0x42;
  shm->arg1 = 0660;
  memcpy(shm->data, path, sizeof(path));
  shm->length = VFS_SHM_DATA_OFFSET + sizeof(path);
  req.type = NQ_TYPE_VFS;
  d.post_response(req);
  wait_answer(NQ_TYPE_VFS);
  EXPECT_GE(int32_t(shm->command), 1);
  EXPECT_TRUE(std::filesystem::exists(tmp / "root/data/vendor/pqs/through_the_gateway"));

  // A client request through the pool, answered by the dispatcher's echo.
  nw::Tee_request inv;
  inv.func = 1;
  inv.nparams = 1;
  inv.params[0].type = nw::Tee_param_type::Value_inout;
  inv.params[0].a = 41;
  world.driver().client_request(inv);
  EXPECT_EQ(inv.ret, 0u);
  EXPECT_EQ(inv.origin, 4u);
  EXPECT_EQ(inv.params[0].a, 42u);
}

}  // namespace
