// Which names a TA receives, and the list its runtime finds from slot 21.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_task.h"
#include "globals.h"
#include "kern/task.h"
#include "kta_manager.h"
#include "ta_caps.h"

using namespace KtaLoader;

namespace {

using Names = std::vector<std::string>;

const Names Base = {"tee_server", "ta_service", "rom", "global_lock", "arm_smc", "ta_manager", "ta_mutex", "ta_ns"};
// Not Base with names appended: wygate_reetime, sst_inf, wymap_map_ns and wygate_vfs stand among
// the base names. The order counts, since the tests compare whole lists.
const Names Standard = {"tee_server", "ta_service", "rom",      "global_lock",  "arm_smc",   "wygate_reetime",
                        "ta_manager", "ta_mutex",   "ta_ns",    "sst_inf",      "wymap_map_ns", "wygate_vfs"};

// Appends in order and keeps duplicates, which the last case needs: wymap_map comes once as a
// driver name and once from the static row.
Names operator+(Names a, const Names &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr TEE_UUID Listed = {0x5555AAAA, 0x1111, 0x2222, {1, 1, 2, 2, 3, 3, 4, 4}};
// Differs from Listed in the last byte only, so a search that compares less than the whole UUID
// would wrongly find the row.
constexpr TEE_UUID Unlisted = {0x5555AAAA, 0x1111, 0x2222, {1, 1, 2, 2, 3, 3, 4, 5}};

// A null name closes the row's list, and a row with an all-ones UUID closes the table.
const Static_ta_caps Test_static_table[] = {
    {Listed, {{"wymap_map", 0}, {"sst_key", 0}, {nullptr, 0}}},
    {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, {}},
};

Ta_cfg cfg(uint32_t version, uint32_t type = 0, uint32_t mask = 0) {
  Ta_cfg c{};
  c.cfg_version = version;
  c.ta_type = type;
  c.cap_mask = mask;
  return c;
}

TEST(TaCaps, NameSelection) {
  const Static_ta_caps *row = find_static_caps(Listed, Test_static_table);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(find_static_caps(Unlisted, Test_static_table), nullptr);
  EXPECT_EQ(find_static_caps(Listed), nullptr) << "no TA of this build has static names";

  // vfs, rpmb and ese are the registrations made for the task. Version 2 goes by cap_mask alone,
  // which is why the first case passes all three and a static row and still gets just the base
  // names. Mask 0x801 | 0x20 | 0x4 has bits 0, 2, 5 and 11: wygate_reetime, icu, wymap_map,
  // ese_client. Below version 2 the order is standard names, driver names, registrations, then the
  // static row.
  struct Case {
    const char *what;
    Ta_cfg cfg;
    bool vfs, rpmb, ese;
    const Static_ta_caps *row;
    Names want;
  } cases[] = {
      {"version 2, mask 0: the base names only", cfg(2), true, true, true, row, Base},
      {"version 2, bit 6 selects nothing", cfg(2, 0, 1u << 6), false, false, false, nullptr, Base},
      {"version 2, mask bits in table order", cfg(2, 0, 0x801 | 0x20 | 0x4), false, false, false, nullptr,
       Base + Names{"wygate_reetime", "icu", "wymap_map", "ese_client"}},
      {"version 2: storage and eSE names only by the mask", cfg(2, 1, 0x600), false, false, false, nullptr,
       Base + Names{"sst_vfs", "sst_rpmb"}},
      {"version 2: bits 12-31 select nothing", cfg(2, 0, 0xFFFFF000), false, false, false, nullptr, Base},
      {"version 2, all twelve bits", cfg(2, 0, 0xFFF), false, false, false, nullptr,
       Base + Names{"wygate_reetime", "wygate_vfs", "icu", "wygate_irq_state", "wymap_map_ns", "wymap_map",
                    "sst_key", "sst_inf", "sst_vfs", "sst_rpmb", "ese_client"}},
      {"version 1, nothing registered", cfg(1), false, false, false, nullptr, Standard},
      {"version 1 driver: the driver names after the standard ones", cfg(1, 1), false, false, false, nullptr,
       Standard + Names{"icu", "wygate_irq_state", "wymap_map"}},
      {"version 1: the names of the registrations made", cfg(1), true, true, true, nullptr,
       Standard + Names{"sst_vfs", "sst_rpmb", "ese_client"}},
      {"version 1: the file client alone", cfg(1), true, false, false, nullptr, Standard + Names{"sst_vfs"}},
      {"version 0 with a static row: its names last", cfg(0), true, false, false, row,
       Standard + Names{"sst_vfs", "wymap_map", "sst_key"}},
      {"version 1 driver, registered, static row", cfg(1, 1), true, false, true, row,
       Standard + Names{"icu", "wygate_irq_state", "wymap_map", "sst_vfs", "ese_client", "wymap_map", "sst_key"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Names got;
    for (const Cap_table_entry &e : select_caps({&c.cfg, c.vfs, c.rpmb, c.ese, c.row, nullptr})) {
      got.push_back(e.name);
      // The loader's two own services are the only names selected with rights bits; the others
      // must carry 0.
      bool own = got.back() == "tee_server" || got.back() == "ta_service";
      EXPECT_EQ(e.rights, own ? 0xE0u : 0u) << e.name;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(TaCaps, InitialListFromSlot21) {
  std::vector<Cap_table_entry> names = {{"tee_server", 0xE0}, {"wygate_irq_state", 0}, {"rom", 0}};
  // The first name gets slot 21 and each further one the next slot. An index is the slot number
  // shifted left by 12 bits: 21 is 0x15, giving 0x15000, then 0x16000 and 0x17000.
  std::vector<kern::Cap_entry> list = initial_caps(names, kern::cap_from_slot(21));
  ASSERT_EQ(list.size(), 3u);
  // Pushed downwards: in memory the last selected comes first.
  EXPECT_EQ(list[2].index, 0x15000u);
  // The length is given because a name of 16 characters fills its field without a terminator;
  // shorter ones, such as this one of 10, are followed by a NUL.
  EXPECT_EQ(std::string(list[2].name, 10), "tee_server");
  EXPECT_EQ(list[2].name[10], '\0');
  EXPECT_EQ(list[1].index, 0x16000u);
  EXPECT_EQ(memcmp(list[1].name, "wygate_irq_state", 16), 0) << "16 characters, no NUL";
  EXPECT_EQ(list[0].index, 0x17000u);
  EXPECT_EQ(std::string(list[0].name), "rom");
  // Also for tee_server, selected with 0xE0: the rights do not show up in the list's flags.
  for (const kern::Cap_entry &e : list) EXPECT_EQ(e.flags, 0u);
}

// "ta_manager" is the TA's own port to the manager; a task without one
// cannot be given the name, which fails the launch as any missing name does.
TEST(TaCaps, TaManagerIsTheTasOwnPort) {
  Task_ref a(new App_task(Global::exception_server)), b(new App_task(Global::exception_server));
  a->cfg.uuid = Listed;
  b->cfg.uuid = Unlisted;
  kern::Cap_idx task = kern::cap_alloc();
  // Mapping needs a real task as its target, though no thread ever runs in it here.
  ASSERT_EQ(kern::create_task(task), 0);
  // The only name asked for, so a failure cannot come from some other name.
  const std::vector<Cap_table_entry> names = {{"ta_manager", 0}};
  // Stays 0 if nothing is thrown, which then fails the comparison with Nomem.
  long code = 0;
  try {
    map_initial_caps(*a.get(), task, names, kern::cap_from_slot(21), kern::Cap_invalid);
  } catch (const Runtime_error &e) {
    code = e.code;
  }
  EXPECT_EQ(code, kern::Err::Nomem);
  // Until here neither task had a port, which is what made the mapping above fail. The UUIDs were
  // set beforehand, so each port is opened for a task that already has its identity.
  a->mgr_port = KtaMgmt::Kta_manager_server::open_port(*a.get());
  b->mgr_port = KtaMgmt::Kta_manager_server::open_port(*b.get());
  EXPECT_NE(a->mgr_port->gate(), b->mgr_port->gate()) << "one port per task";
  // The same task, names and first slot as in the failed call; the port is all that has changed.
  EXPECT_NO_THROW(map_initial_caps(*a.get(), task, names, kern::cap_from_slot(21), kern::Cap_invalid));
  kern::cap_free(task);
}

}  // namespace
