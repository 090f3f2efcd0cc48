// The capability tables of TAs and their mapping into a new task.
#include "ta_caps.h"

#include <cstring>

#include "app_task.h"
#include "kern/factory.h"
#include "kern/task.h"
#include "kta_mutex.h"
#include "wy_log.h"

namespace KtaLoader {

namespace {
// The TA binds its own threads to these two gates.
constexpr uint64_t Own_gate = kern::Rights::Obj_all;
// Bits of cap_mask that select an entry of the optional table.
constexpr unsigned Optional_bits = 12;
}  // namespace

// The order of the rows is the order of the slots: initial_caps and map_initial_caps both give
// each selected name the next slot, so moving a row here moves the slot of that name and of those
// after it.
const Cap_table_entry Base_caps[] = {
    {"tee_server", Own_gate}, {"ta_service", Own_gate}, {"rom", 0},     {"global_lock", 0},
    {"arm_smc", 0},           {"ta_manager", 0},        {"ta_mutex", 0}, {"ta_ns", 0},
    {nullptr, 0},
};

// The position of a row is its bit number in cap_mask, so a row inserted or removed in the middle
// changes what existing manifests select. A mask of 0x82 has bits 1 and 7 set and picks
// "wygate_vfs" and "sst_key", which follow the eight base names and land 8 and 9 slots after the
// first index.
const Cap_table_entry Optional_caps[] = {
    {"wygate_reetime", 0}, {"wygate_vfs", 0}, {"icu", 0},     {"wygate_irq_state", 0},
    {"wymap_map_ns", 0},   {"wymap_map", 0},  {"", 0},        {"sst_key", 0},
    {"sst_inf", 0},        {"sst_vfs", 0},    {"sst_rpmb", 0}, {"ese_client", 0},
    {nullptr, 0},
};

const Cap_table_entry Standard_caps[] = {
    {"tee_server", Own_gate}, {"ta_service", Own_gate}, {"rom", 0},          {"global_lock", 0},
    {"arm_smc", 0},           {"wygate_reetime", 0},    {"ta_manager", 0},   {"ta_mutex", 0},
    {"ta_ns", 0},             {"sst_inf", 0},           {"wymap_map_ns", 0}, {"wygate_vfs", 0},
    {nullptr, 0},
};

const Cap_table_entry Driver_caps[] = {{"icu", 0}, {"wygate_irq_state", 0}, {"wymap_map", 0}, {nullptr, 0}};
const Cap_table_entry Vfs_caps[] = {{"sst_vfs", 0}, {nullptr, 0}};
const Cap_table_entry Rpmb_caps[] = {{"sst_rpmb", 0}, {nullptr, 0}};
const Cap_table_entry Ese_caps[] = {{"ese_client", 0}, {nullptr, 0}};

// No TA of this build receives static names.
const Static_ta_caps Static_caps_table[] = {
    {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, {}},
};

namespace {

bool is_table_end(const TEE_UUID &u) {
  const auto *b = reinterpret_cast<const uint8_t *>(&u);
  for (size_t i = 0; i < sizeof(u); ++i)
    if (b[i] != 0xFF) return false;
  return true;
}

// Copies entries until the null name or until `max` entries were looked at. The bound is tested
// before the entry is read, so a table that is full up to `max` needs no null name. A null table
// adds nothing, which is what flag_caps relies on.
void append(std::vector<Cap_table_entry> &out, const Cap_table_entry *table, size_t max = ~size_t{0}) {
  if (!table) return;
  for (size_t i = 0; i < max && table[i].name; ++i)
    if (table[i].name[0]) out.push_back(table[i]);
}

// What the loader holds behind `name` for the TA of task `t`.
kern::Cap_idx resolve(const App_task &t, const char *name, kern::Cap_idx ta_ns) {
  // Names are compared only up to the length at which initial_caps cuts them, so the name listed
  // for the TA and the one resolved here agree.
  auto is = [name](const char *n) { return strncmp(name, n, kern::Max_cap_name) == 0; };
  if (is("tee_server")) return t.ctrl_gate;
  if (is("ta_service")) return t.service_gate;
  if (is("sst_vfs")) return t.vfs_cap;
  if (is("sst_rpmb")) return t.rpmb_cap;
  if (is("ese_client")) return t.ese_cap;
  if (is("ta_ns")) return ta_ns;
  if (is("ta_mutex")) return KtaMgmt::Kta_mutex_server::instance();
  // Without a port the result is the invalid capability, which map_initial_caps turns into an
  // error instead of leaving the slot empty.
  if (is("ta_manager")) return t.mgr_port ? t.mgr_port->gate() : kern::Cap_invalid;
  // strncpy writes no terminator for a name of Max_cap_name characters or more; the extra zeroed
  // byte ends the string for get_cap.
  char n[kern::Max_cap_name + 1] = {};
  strncpy(n, name, kern::Max_cap_name);
  return kern::get_cap(n);
}

}  // namespace

const Static_ta_caps *find_static_caps(const TEE_UUID &uuid, const Static_ta_caps *table) {
  // The end row is tested before the comparison, so it is never returned as a match, and a null
  // table counts as empty.
  for (const Static_ta_caps *r = table; r && !is_table_end(r->uuid); ++r) {
    if (memcmp(&r->uuid, &uuid, sizeof(uuid)) == 0) {
      wy_pf_log_msg(WY_LOG_DEBUG, "static ta caps was found\n");
      return r;
    }
  }
  wy_pf_log_msg(WY_LOG_DEBUG, "static ta caps not found\n");
  return nullptr;
}

const Cap_table_entry *flag_caps(uint32_t ta_flags) {
  wy_pf_log_msg(WY_LOG_DEBUG, "ta_flags=%d\n", int(ta_flags));
  return nullptr;
}

std::vector<Cap_table_entry> select_caps(const Cap_selection &s) {
  std::vector<Cap_table_entry> out;
  const Ta_cfg &cfg = *s.cfg;
  // For these manifests cap_mask alone decides about the optional names: the early return leaves
  // the TA type, the registration flags, the static row and the flag names without effect.
  if (cfg.cfg_version == Ta_cfg_version_ext) {
    append(out, Base_caps);
    for (unsigned bit = 0; bit < Optional_bits; ++bit)
      if (cfg.cap_mask & (1u << bit)) append(out, &Optional_caps[bit], 1);
    return out;
  }
  append(out, Standard_caps);
  if (cfg.ta_type == TA_TYPE_DRIVER) append(out, Driver_caps);
  if (s.vfs) append(out, Vfs_caps);
  if (s.rpmb) append(out, Rpmb_caps);
  if (s.ese) append(out, Ese_caps);
  // The limit of 3 is the size of the row's array, which has no room for an end entry when all
  // three names are used.
  if (s.static_caps) append(out, s.static_caps->caps, 3);
  append(out, s.flag_caps);
  return out;
}

std::vector<Cap_table_entry> select_caps(const App_task &t) {
  // The values are matched by position, and three neighbours are of type bool, so swapping two of
  // them would still compile and select the wrong names.
  return select_caps({&t.cfg, t.vfs_registered, t.rpmb_registered, t.ese_allocated, t.static_caps,
                      t.flag_caps});
}

std::vector<kern::Cap_entry> initial_caps(const std::vector<Cap_table_entry> &names,
                                          kern::Cap_idx first_index) {
  std::vector<kern::Cap_entry> list;
  kern::Cap_idx idx = first_index;
  for (const Cap_table_entry &n : names) {
    kern::Cap_entry e{idx, 0, {}};
    memcpy(e.name, n.name, strnlen(n.name, kern::Max_cap_name));
    // Inserting at the front reverses the list while the indices still follow the selection: names
    // A, B, C from slot n give C at n+2, B at n+1, A at n.
    list.insert(list.begin(), e);
    idx += kern::cap_from_slot(1);
  }
  return list;
}

void map_initial_caps(const App_task &t, kern::Cap_idx task, const std::vector<Cap_table_entry> &names,
                      kern::Cap_idx first_index, kern::Cap_idx ta_ns) {
  kern::Cap_idx idx = first_index;
  for (const Cap_table_entry &n : names) {
    // (1), (2)
    kern::Cap_idx src = resolve(t, n.name, ta_ns);
    // A name without a capability ends the launch's mapping here; skipping it would hide that a
    // slot announced by initial_caps holds nothing.
    if (kern::cap_is_invalid(src)) throw Runtime_error{kern::Err::Nomem, ""};
    // (3) Full basic rights, and the object rights of the entry.
    long r = kern::task_map(task, src, idx, uint8_t(kern::Rights::Basic | n.rights));
    if (r < 0) throw Runtime_error{r, ""};
    // This step must stay the same as in initial_caps, since the TA finds each capability only
    // through the index listed there.
    idx += kern::cap_from_slot(1);
  }
}

}  // namespace KtaLoader
