// The test TAs of the security manager: builds of test_kta's code under
// UUIDs of their own, signed by the build's signing tool (wy_ta SIGN) into
// the normal-world tree, and the installer test_installer.
//
//   test_kta_signed     ...0fa0  signed with key_custom0, counter 0
//   test_kta_enc        ...0fa1  signed and encrypted, 128-bit content key
//   test_kta_enc192     ...0fa2  192-bit content key
//   test_kta_enc256     ...0fa3  256-bit content key
//   test_kta_inst       ...0fa4  not signed by the build: tests sign it and
//                                install it through test_installer
//   test_kta_counter    ...0fa5  counter 2 (tests make its counter-1 image)
//   test_kta_p1         ...0fa6  protocol 1 (the type digest of its name)
//   test_installer      ...0fa7  SST_CRYPTO_ENCRYPT as an installer
//   test_kta_gk         c1882f2d-885e-4e13-a8c8-e2622461b2fa (GATEKEEPER's
//                                UUID: it may run while the RPMB key is not
//                                programmed)
// where ... is 01020304-0506-0708-090a-0b0c0d0e.
#pragma once

#include <cstdint>

#include "tee_uuid.h"

constexpr TEE_UUID test_secmgr_uuid(uint8_t last) {
  return TEE_UUID{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, last}};
}

constexpr TEE_UUID Test_kta_signed_uuid = test_secmgr_uuid(0xa0);
constexpr TEE_UUID Test_kta_enc_uuid = test_secmgr_uuid(0xa1);
constexpr TEE_UUID Test_kta_enc192_uuid = test_secmgr_uuid(0xa2);
constexpr TEE_UUID Test_kta_enc256_uuid = test_secmgr_uuid(0xa3);
constexpr TEE_UUID Test_kta_inst_uuid = test_secmgr_uuid(0xa4);
constexpr TEE_UUID Test_kta_counter_uuid = test_secmgr_uuid(0xa5);
constexpr TEE_UUID Test_kta_p1_uuid = test_secmgr_uuid(0xa6);
constexpr TEE_UUID Test_installer_uuid = test_secmgr_uuid(0xa7);
constexpr TEE_UUID Test_kta_gk_uuid = {
    0xc1882f2d, 0x885e, 0x4e13, {0xa8, 0xc8, 0xe2, 0x62, 0x24, 0x61, 0xb2, 0xfa}};

// test_installer's one command. p0 value inout: in {a = the flag of
// SST_CRYPTO_ENCRYPT, 0 for a new image, 1 to append}, out {b = its
// result}; p1 memory input: the image's name, 32 hex digits and ".ta";
// p2 memory input: the piece.
constexpr uint32_t Test_installer_cmd_install = 1;
constexpr uint32_t Test_installer_name_len = 35;
