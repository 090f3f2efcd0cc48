// The TAs that may run while the RPMB key cannot be used, and the other
// UUIDs the verification names.
//
//   entry  UUID                                  name            exempt when
//   0      c09c9c5d-aa50-4b78-b0e4-6eda61556c3a  KEYMASTER       the key is mismatched or in
//                                                                another unusable state, or the
//                                                                secure store is not ready
//   1      c09c9c5d-aa50-4b78-b0e4-6eda61556c3a  KEYMASTER       the key is not programmed
//   2      c1882f2d-885e-4e13-a8c8-e2622461b2fa  GATEKEEPER      the key is not programmed
//   3      01020304-0506-0708-090a-0b0c0d0e0f10  WYAGENT         the key is not programmed
//   4      7778c03f-c30c-4dd0-a319-ea29643d4d4b  FP_SERVICE      the key is not programmed
//   5      93feffcc-d8ca-11e7-96c7-c7a21acb4932  FP_DRIVE        the key is not programmed
//   6      d91f322a-d5a4-41d5-9551-10eda3272fc0  KM_KEY_MANAGER  the key is not programmed
//
// Only the UUIDs are compared. The fingerprint TA in use (is_fp_ta) is
// exempt like entries 1 to 6.
#pragma once

#include "tee_uuid.h"

constexpr TEE_UUID Sec_uuid_keymaster = {0xc09c9c5d, 0xaa50, 0x4b78, {0xb0, 0xe4, 0x6e, 0xda, 0x61, 0x55, 0x6c, 0x3a}};
constexpr TEE_UUID Sec_uuid_gatekeeper = {0xc1882f2d, 0x885e, 0x4e13, {0xa8, 0xc8, 0xe2, 0x62, 0x24, 0x61, 0xb2, 0xfa}};
constexpr TEE_UUID Sec_uuid_wyagent = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
constexpr TEE_UUID Sec_uuid_fp_service = {0x7778c03f, 0xc30c, 0x4dd0, {0xa3, 0x19, 0xea, 0x29, 0x64, 0x3d, 0x4d, 0x4b}};
constexpr TEE_UUID Sec_uuid_fp_drive = {0x93feffcc, 0xd8ca, 0x11e7, {0x96, 0xc7, 0xc7, 0xa2, 0x1a, 0xcb, 0x49, 0x32}};
constexpr TEE_UUID Sec_uuid_km_key_manager = {0xd91f322a, 0xd5a4, 0x41d5, {0x95, 0x51, 0x10, 0xed, 0xa3, 0x27, 0x2f, 0xc0}};

struct Sec_rpmb_exempt {
  TEE_UUID uuid;
  char name[32];
};
static_assert(sizeof(Sec_rpmb_exempt) == 48);

constexpr unsigned Sec_rpmb_exempt_count = 7;
extern const Sec_rpmb_exempt Sec_rpmb_exempt_table[Sec_rpmb_exempt_count];

// The TA is entry `first` to `last` of the table.
bool in_exempt_table(const TEE_UUID &uuid, unsigned first, unsigned last);

// The normal world's fingerprint TA ("/dev/tz_vfs", ioctl 80, 16 bytes) is
// this one; a failed ioctl ("Failed to get fp uuid,err:%d") is no.
bool is_fp_ta(const TEE_UUID &uuid);
