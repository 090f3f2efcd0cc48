// vq_sysmem's parts: the session broker with the owners of its sessions, the
// registration rounds and the memory service's handler.
#pragma once

#include <cstdint>

#include "htee_api.h"
#include "htee_serv.h"
#include "vq_sysmem_proto.h"

namespace sysmem {

inline constexpr const char *Tag = "Kernel-server";

// --- the sessions the broker made, and for whom -----------------------------------------------
// The most sessions the broker keeps open at once.
inline constexpr uint32_t Max_sessions = 1024;
bool owner_add(uint32_t session, const uuid_t &peer);
// True when the broker made `session` for a peer of this identity.
bool owned_by(uint32_t session, const uuid_t &peer);
void owner_remove(uint32_t session);
void owners_reset();

// --- registration rounds ----------------------------------------------------------------------
// One round of command 0, 23 or 31 for the message's session; the status
// (p3.a set as the round's answer says).
uint32_t do_register_shm(uint32_t session, uint32_t command, vq_param params[4]);
// Drops the session's registration in progress (its session has closed).
void reg_slot_drop(uint32_t session);
void reg_slots_reset();
// The slots in use (for the tests).
uint32_t reg_slots_used();

// --- release callbacks: one argument, the handle --------------------------------------------
TZ_RESULT release_secure_mem(uint64_t handle);
TZ_RESULT release_shared_mem(uint64_t handle);
TZ_RESULT release_chunk_region(uint64_t handle);
TZ_RESULT release_chunk_mem(uint64_t handle);

}  // namespace sysmem

int HTEE_sys_service_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]);
int HTEE_mem_service_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]);
int mem_disconnect(int channel, const vq_service_def *def);
