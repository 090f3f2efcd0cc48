// A task's kernel objects and registrations (init_objects), and their
// undoing by terminate, against scripted storage and eSE servers.
#include <gtest/gtest.h>

#include <cstring>

#include "app_task.h"
#include "globals.h"
#include "launch_fixture.h"
#include "ta_image_builder.h"
#include "wy_sst.h"

using namespace kta_test;
using KtaLoader::App_task;

namespace {

// n goes into the first field and the last byte, so each case has a UUID of its own and its events
// can be told from those of earlier cases.
TEE_UUID uuid_of(uint8_t n) { return TEE_UUID{0x5E5E0000u + n, 7, 8, {9, 9, 9, 9, 9, 9, 9, n}}; }

// What a server saw, as short strings: "reg 1 0" = register kind 1 size 0,
// "unreg 0" = unregister kind 0; eSE: "ese reg", "ese free".
std::vector<std::string> seen(const Launch_env &env, size_t sst_from, size_t ese_from) {
  std::vector<std::string> out;
  // The servers keep their whole history, so the caller passes the event counts it noted before
  // the step under test. Storage events come first in the result and eSE events after them: the
  // order within one server is checked, the order between the two is not.
  std::vector<Reg_event> s = env.sst->events(), e = env.ese->events();
  for (size_t i = sst_from; i < s.size(); ++i)
    out.push_back(s[i].op == 0 ? "reg " + std::to_string(s[i].kind) + " " + std::to_string(s[i].rpmb_size)
                               : "unreg " + std::to_string(s[i].kind));
  for (size_t i = ese_from; i < e.size(); ++i) out.push_back(e[i].op == 0 ? "ese reg" : "ese free");
  return out;
}

TEST(Registration, ObjectsRegistrationsAndTheirUndoing) {
  Launch_env &env = launch_setup({.sst = true, .ese = true});
  using V = std::vector<std::string>;
  // `registered` lists the calls the servers saw, refused ones included; the three flags are what
  // the task keeps of them, and `undone` follows the flags. With RPMB refused, "reg 0 16384" is
  // seen (0x4000 is 16384), rpmb_flag is false and no "unreg 0" follows. A refused file client
  // loses its flag when RPMB was asked for and refused too; with rpmb 0 the flag stays and "unreg
  // 1" is still sent.
  struct Case {
    const char *what;
    uint32_t version, type, flags, rpmb;
    // 0 accepts a registration, a negative value refuses it.
    int64_t rpmb_answer, vfs_answer, ese_answer;
    V registered;
    bool vfs, rpmb_flag, ese;
    V undone;
  } cases[] = {
      {"no RPMB: the file client only", 1, 0, 0, 0, 0, 0, 0, {"reg 1 0"}, true, false, false, {"unreg 1"}},
      {"RPMB first, then the file client", 1, 0, 0, 0x4000, 0, 0, 0, {"reg 0 16384", "reg 1 0"}, true, true,
       false, {"unreg 0", "unreg 1"}},
      {"RPMB refused", 1, 0, 0, 0x4000, -17, 0, 0, {"reg 0 16384", "reg 1 0"}, true, false, false, {"unreg 1"}},
      {"both refused: neither flag", 1, 0, 0, 0x4000, -17, -17, 0, {"reg 0 16384", "reg 1 0"}, false, false,
       false, {}},
      {"file client refused without RPMB: its flag stays", 1, 0, 0, 0, 0, -17, 0, {"reg 1 0"}, true, false,
       false, {"unreg 1"}},
      {"version 1 driver: registered nowhere", 1, 1, TA_FLAG_ESE, 0x4000, 0, 0, 0, {}, false, false, false, {}},
      {"version 2 driver: storage, never eSE", 2, 1, TA_FLAG_ESE, 0, 0, 0, 0, {"reg 1 0"}, true, false, false,
       {"unreg 1"}},
      {"an eSE TA", 1, 0, TA_FLAG_ESE, 0, 0, 0, 0, {"reg 1 0", "ese reg"}, true, false, true,
       {"unreg 1", "ese free"}},
      {"an eSE TA whose gate is refused", 2, 0, TA_FLAG_ESE, 0, 0, 0, -2, {"reg 1 0", "ese reg"}, true, false,
       false, {"unreg 1"}},
  };
  uint8_t n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The servers are shared by all cases and keep their answers, so all three are set anew each
    // time, before init_objects makes its calls.
    env.sst->answer(0, c.rpmb_answer);
    env.sst->answer(1, c.vfs_answer);
    env.ese->answer(c.ese_answer);
    size_t s0 = env.sst->events().size(), e0 = env.ese->events().size();

    KtaLoader::Task_ref t(new App_task(Global::exception_server));
    // The manifest has to be complete before init_objects, which decides from version, type, flags
    // and RPMB size what to register. manifest() fills the rest, so the overrides come after it.
    t->cfg = manifest(uuid_of(++n), c.version);
    t->cfg.ta_type = c.type;
    t->cfg.ta_flags = c.flags;
    t->cfg.rpmb_size = c.rpmb;
    t->init_objects();
    EXPECT_EQ(kern::cap_type(t->rm_cap), kern::Obj_type::Region_map);
    EXPECT_EQ(kern::cap_type(t->ctrl_gate), kern::Obj_type::Gate);
    EXPECT_EQ(kern::cap_type(t->service_gate), kern::Obj_type::Gate);
    EXPECT_EQ(kern::cap_type(t->log_cap), kern::Obj_type::Log);
    EXPECT_EQ(kern::cap_type(t->sched_cap), kern::Obj_type::Scheduler);
    EXPECT_EQ(seen(env, s0, e0), c.registered);
    EXPECT_EQ(t->vfs_registered, c.vfs);
    EXPECT_EQ(t->rpmb_registered, c.rpmb_flag);
    EXPECT_EQ(t->ese_allocated, c.ese);
    // Goes through the events of all cases so far and picks this task's registrations by UUID; op
    // 0 is a registration, and an unregistration is not checked for a service_cap.
    for (const Reg_event &e : env.sst->events()) {
      if (e.op == 0 && !memcmp(&e.uuid, &t->cfg.uuid, 16)) {
        EXPECT_TRUE(e.service_cap);
      }
    }
    // The capability must match the flag: a refused eSE request (answer -2) may not leave a valid
    // one behind.
    EXPECT_EQ(kern::cap_valid(t->ese_cap), c.ese);

    // New marks, so that the calls made by init_objects do not count as terminate's.
    size_t s1 = env.sst->events().size(), e1 = env.ese->events().size();
    t->terminate();
    EXPECT_EQ(seen(env, s1, e1), c.undone);
    EXPECT_FALSE(kern::cap_valid(t->ctrl_gate));
    t->terminate();
    // Still measured from s1 and e1: a second round of unregistrations would make the list longer
    // than `undone`.
    EXPECT_EQ(seen(env, s1, e1), c.undone) << "terminate runs once";
  }
}

// Without the servers the registration calls fail at once; the flags stay
// as the rule sets them and terminate's unregistration fails at once too.
TEST(Registration, WithoutTheServers) {
  launch_setup();
  KtaLoader::Task_ref t(new App_task(Global::exception_server));
  t->cfg = manifest(uuid_of(1));
  t->cfg.ta_flags = TA_FLAG_ESE;
  t->init_objects();
  // The same rule as in the table's case of a file client refused without RPMB: the failed call
  // does not clear the flag.
  EXPECT_TRUE(t->vfs_registered);
  EXPECT_FALSE(t->ese_allocated);
  t->terminate();
  EXPECT_EQ(App_task::launches_waiting(), 0u);
}

}  // namespace
