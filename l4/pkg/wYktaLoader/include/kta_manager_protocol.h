// "ta_manager" (Kta_manager_protocol): TA-to-TA bridges, driver lookup and
// the hand-out of a TA's service gate, served by the TA loader; called by
// the TA runtime's TA-to-TA client and the driver libraries.
//
// Every TA has a capability of its own to the service (the name "ta_manager"
// in its table); the loader knows the sender of a request by the capability
// it came through, never by what the message says.
//
// Protocol label 0; the message is a stream: u32 operation at offset 0, then
// each argument at the next offset that is a multiple of its alignment (a
// TEE_UUID at an 8-byte boundary). A missing word reads as 0, a message
// without words is operation 0. The result is the reply label.
//
//   op                           request                      reply
//   0 KTA_MGR_OPEN_BRIDGE        Kta_mgr_open_bridge_msg      0, word 0 = u64 bridge id, one map
//                                                             item: the target's "tee_server";
//                                                             -22 source not the sender or not
//                                                             running; -5 and word 0 = u32
//                                                             0xFFFF0008: target not launched
//   1 KTA_MGR_CLOSE_BRIDGE       Kta_mgr_close_bridge_msg     0; -2 no bridge of that id whose
//                                                             source is the sender
//   2 KTA_MGR_QUERY_DRIVER_UUID  Kta_mgr_query_driver_msg     0, words 0 and 1 = the driver TA's
//                                                             TEE_UUID; -2 none
//   3 KTA_MGR_GET_TA_SERVICE     Kta_mgr_get_service_msg      0, one map item: that TA's
//                                                             "ta_service"; -2 not running, or
//                                                             the sender is no driver TA that
//                                                             the TA has opened
//   other                                                     -38
//
// Capabilities travel with read, write and special rights only; a gate of a
// TA is never handed out with the object rights that would let its holder
// bind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee_uuid.h"

enum Kta_manager_protocol : uint32_t {
  KTA_MGR_OPEN_BRIDGE = 0,
  KTA_MGR_CLOSE_BRIDGE = 1,
  KTA_MGR_QUERY_DRIVER_UUID = 2,
  KTA_MGR_GET_TA_SERVICE = 3,
};

// Reply label of an open whose target cannot be launched; word 0 then holds
// the TEE result.
constexpr int64_t Kta_mgr_not_launched = -5;

// KTA_MGR_OPEN_BRIDGE, five words:
//   +0  u32 op  +4 pad
//   +8  TEE_UUID source (the sender's own)
//   +24 TEE_UUID target
struct Kta_mgr_open_bridge_msg {
  uint32_t op;
  uint32_t pad;
  TEE_UUID source;
  TEE_UUID target;
};
static_assert(sizeof(Kta_mgr_open_bridge_msg) == 40);
static_assert(offsetof(Kta_mgr_open_bridge_msg, source) == 8);
static_assert(offsetof(Kta_mgr_open_bridge_msg, target) == 24);

// KTA_MGR_CLOSE_BRIDGE, two words: +0 u32 op, +4 pad, +8 u64 bridge id (a
// bridge is found by its low 32 bits).
struct Kta_mgr_close_bridge_msg {
  uint32_t op;
  uint32_t pad;
  uint64_t bridge;
};
static_assert(sizeof(Kta_mgr_close_bridge_msg) == 16);
static_assert(offsetof(Kta_mgr_close_bridge_msg, bridge) == 8);

// KTA_MGR_QUERY_DRIVER_UUID, one word: +0 u32 op, +4 u32 driver id.
struct Kta_mgr_query_driver_msg {
  uint32_t op;
  uint32_t driver_id;
};
static_assert(sizeof(Kta_mgr_query_driver_msg) == 8);
static_assert(offsetof(Kta_mgr_query_driver_msg, driver_id) == 4);

// KTA_MGR_GET_TA_SERVICE, three words: +0 u32 op, +4 pad, +8 TEE_UUID of the
// TA whose service gate is asked for.
struct Kta_mgr_get_service_msg {
  uint32_t op;
  uint32_t pad;
  TEE_UUID uuid;
};
static_assert(sizeof(Kta_mgr_get_service_msg) == 24);
static_assert(offsetof(Kta_mgr_get_service_msg, uuid) == 8);
