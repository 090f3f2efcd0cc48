// The secure IOMMU service's command buffer, one definition for the client
// (m4u_sec) and the service's stand-in (fw_m4u): 752 bytes, little-endian,
// cleared before every command.
//
//   0 u32 command id | 8 u32 out: the service's result
//  16 u32 argument 0 (iommu_sec_id, or a port array's value word)
//  24 u32 argument 1 (port); a port array: from 24 one u32 per port row
//  28 u32 argument 2 (IOMMU virtual address in or out)
//  32 u32 argument 3 (size) | 40 u64 argument 4 (physical address)
//  a region query's answer: u64 words at 24, 32, 40, 48
#pragma once

#include <cstdint>

constexpr const char *M4U_SEC_PORT = "com.halvorn.velquin.srv.m4u_sec_core";
constexpr uint32_t M4U_BUF_SIZE = 752;

enum : uint32_t {
  M4U_OFF_CMD = 0,
  M4U_OFF_RESULT = 8,
  M4U_OFF_ARG0 = 16,
  M4U_OFF_ARG1 = 24,
  M4U_OFF_ARG2 = 28,
  M4U_OFF_ARG3 = 32,
  M4U_OFF_PA = 40,
  M4U_OFF_REGION = 24,  // four u64 words
  M4U_OFF_PORT_ROWS = 24,
};

enum : uint32_t {
  M4U_CMD_CONFIG_PORT_SEC = 0x7788001A,
  M4U_CMD_CONFIG_PORT_ARRAY = 0x7788001B,
  M4U_CMD_MAP_NONSEC_BUF = 0x7788001C,
  M4U_CMD_UNMAP_NONSEC_BUF = 0x7788001D,
  M4U_CMD_ALLOC_MVA_SEC = 0x77880020,
  M4U_CMD_DEALLOC_MVA_SEC = 0x77880021,
  M4U_CMD_QUERY_SEC_MEM = 0x77880022,
};
// The paramTypes of every command: p0.a the buffer's memory handle.
constexpr uint32_t M4U_CMD_TYPES = 7;
constexpr uint32_t M4U_SEC_IDS = 4;
