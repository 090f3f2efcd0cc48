// The capability tables of TAs: which names a TA receives (chosen by its
// manifest and by the registrations its task made), the list of them that
// the TA's runtime finds from slot 21, and what stands behind each name.
#pragma once

#include <cstdint>
#include <vector>

#include "kern/caps.h"
#include "ta_cfg.h"
#include "tee_uuid.h"

namespace KtaLoader {

class App_task;

// One entry: a name and the object rights ORed into the map request when
// the capability is mapped into the TA (0xE0 for the TA's two own gates,
// which its threads bind). A table ends with a null name; an empty name is
// skipped.
struct Cap_table_entry {
  const char *name;
  uint64_t rights;
};

// Manifests of cfg_version 2: the base table in full, then entry i of the
// optional table for each bit i of cap_mask (bit 6 and bits 12-31 select
// nothing).
extern const Cap_table_entry Base_caps[];
extern const Cap_table_entry Optional_caps[];
// Any other version: the standard table, the driver table for a driver TA,
// the single names of the registrations made, the TA's static entry.
extern const Cap_table_entry Standard_caps[];
extern const Cap_table_entry Driver_caps[];
extern const Cap_table_entry Vfs_caps[];
extern const Cap_table_entry Rpmb_caps[];
extern const Cap_table_entry Ese_caps[];

// A row of the static TA capability table (64 bytes): a TA's UUID and up to
// three further names. The table ends with a row whose UUID is 16 bytes of
// 0xFF. The rows are configuration of the build.
struct Static_ta_caps {
  TEE_UUID uuid;
  Cap_table_entry caps[3];
};
static_assert(sizeof(Static_ta_caps) == 64);

extern const Static_ta_caps Static_caps_table[];

// The row of `uuid` (all 16 bytes compared), or null; logs at debug level
// whether one was found.
const Static_ta_caps *find_static_caps(const TEE_UUID &uuid,
                                       const Static_ta_caps *table = Static_caps_table);

// Names chosen by ta_flags: none in this system (logs "ta_flags=%d").
const Cap_table_entry *flag_caps(uint32_t ta_flags);

// The selection inputs: the manifest and what the task's launch made.
struct Cap_selection {
  const Ta_cfg *cfg;
  bool vfs, rpmb, ese;                 // the task's registration flags
  const Static_ta_caps *static_caps;   // the TA's static row, or null
  const Cap_table_entry *flag_caps;    // always null here
};

// The selected names in selection order (the order of slots from 21).
std::vector<Cap_table_entry> select_caps(const Cap_selection &s);
std::vector<Cap_table_entry> select_caps(const App_task &t);

// The initial capability list as the runtime finds it: one entry per name,
// the first selected at `first_index`, one slot further per name, names cut
// at 16 characters; in memory order, which is the reverse of the selection
// (the list is pushed downwards), without the end entry (the layer ends
// every table with it).
std::vector<kern::Cap_entry> initial_caps(const std::vector<Cap_table_entry> &names,
                                          kern::Cap_idx first_index);

// Maps the capability behind each name into `task` at the same indices as
// initial_caps. The TA's own objects stand behind "tee_server",
// "ta_service", "sst_vfs", "sst_rpmb" and "ese_client" (those slots exist
// without a registration), `ta_ns` behind "ta_ns", the TA's own port to the
// TA manager behind "ta_manager", the gate of "ta_mutex" behind that name,
// the loader's own table behind every other name. Raises Runtime_error -12 for a name found nowhere, the
// mapping's error when it fails.
void map_initial_caps(const App_task &t, kern::Cap_idx task, const std::vector<Cap_table_entry> &names,
                      kern::Cap_idx first_index, kern::Cap_idx ta_ns);

}  // namespace KtaLoader
