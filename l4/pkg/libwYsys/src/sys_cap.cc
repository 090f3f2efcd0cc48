// Capability lookup, validity and release.
#include <cstring>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "sys_internal.h"
#include "wy_sys.h"

// Wraps the kernel's capability calls for C callers and turns failed checks and lookups into the
// library's error numbers. Lookup by name ends with the same validity check that callers can make
// themselves, so a name counts as found only if the kernel confirms its index.
extern "C" int wy_sys_cap_verify(wy_cap_t cap) {
  if (kern::cap_is_invalid(cap)) {
    wysys::print("[%s][%d] Capability is invalid!\n", __func__, __LINE__);
    return WY_SYS_ERR_BAD_CAP;
  }
  kern::Msg_tag t;
  if (!wysys::task_call(kern::Task_op::Cap_valid, cap & ~uint64_t{1}, 2, &t) || t.label == 0) {
    wysys::print("[%s][%d] Validate capability [False] %ld \n", __func__, __LINE__, long(t.label));
    return WY_SYS_ERR_BAD_CAP;
  }
  return WY_SYS_OK;
}

extern "C" int wy_sys_cap_get(const char *name, wy_cap_t *out) {
  if (!name || !out) {
    wysys::print("Parameter is error ");
    return WY_SYS_ERR_BAD_ARG;
  }
  // Counting stops one past the limit, which is enough to tell a name that fits from one that is
  // too long.
  size_t len = strnlen(name, kern::Max_cap_name + 1);
  if (len > kern::Max_cap_name) {
    wysys::print("Cap name too long [%d]\n", int(strlen(name)));
    return WY_SYS_ERR_BAD_ARG;
  }
  // Exact match over at most 16 characters; not found is an invalid index.
  kern::Cap_idx idx = kern::get_cap(name);
  // On failure *out keeps its old value.
  if (wy_sys_cap_verify(idx) != WY_SYS_OK) {
    wysys::print("No CAP Named '%s'in ENV [0x%lx]\n", name, (unsigned long)idx);
    return WY_SYS_ERR_NOT_FOUND;
  }
  *out = idx;
  return WY_SYS_OK;
}

extern "C" int wy_sys_cap_del(wy_cap_t cap) {
  kern::cap_free(cap);
  return WY_SYS_OK;
}

extern "C" wy_cap_t wy_sys_main_thread_cap_get(void) { return kern::main_thread(); }
