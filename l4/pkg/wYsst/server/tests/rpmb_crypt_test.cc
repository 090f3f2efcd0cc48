// The block ciphers of RPMB client regions against known answers computed
// with the openssl command line (dgst -mac HMAC, enc -aes-256-ecb -d,
// dgst -sha256, enc -aes-128-ecb, enc -aes-128-cbc, all -nopad).
#include <gtest/gtest.h>

#include <cstring>

#include "rpmb_crypt.h"
#include "rpmb_env.h"

namespace {

using rpmbtest::hex;
using rpmbtest::unhex;

// {0x01020304, 0x0506, 0x0708, 09 0a 0b 0c 0d 0e 0f 80}: its raw bytes are
// 04 03 02 01 06 05 08 07 09 0a ... 80.
constexpr TEE_UUID Uuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
// An input, not a result: it is the per-client key that client() puts into the descriptor, and the
// file key is derived from it.
constexpr const char *Block_key = "89fca00dc09f3bccca280c63e90eda48";
constexpr uint32_t Block_index = 0x0123;

// Under the tests' root key 10 11 ... 2f.
constexpr const char *Storage_key = "3b4e53990c4dfd452061c855454d8e84dfeccad7cc665f0827ea5a961aaea52a";
// The middle of the chain: root key and UUID give the storage key, storage key and block key give
// the file key, file key and block index give the IV.
constexpr const char *File_key = "f136126194adeabd5e2a5037374e93f1";
constexpr const char *Essiv_block_0x123 = "1cc2d4edf3097dde4a8043f0a3b89421";
// The block 00 01 02 ... ff enciphered as block 0x123.
constexpr const char *Cipher_0x123 =
    "d634e511082d7a3ef67214c62ead362fec1154cfc09ea09c17cf2bc5bd47aeb141a6db9e150dbd27b18fdcda52a1ac50"
    "928006c7c279767279909c1bfd6e49159d01c732844ec35d63035719e773e13c8174aee7d679f801c0f5a5863a8fe27d"
    "f89e29dc1e9ee01502ebe84b274e98ebdfd703e3c7b0213d902aae0a3a8b7a3d2f4280af11f24c515fa575d00e767df8"
    "a32da6ea7c8b0657a3cac10b7915776e30067b91838bd5504d2a0f0411d5a595b36babef9b018448ebe6af82a75ea560"
    "bc4dce0760bff6ace6f49f81e4c505fb2047a4be727e75695995fe36283a618954670d1ec436485c46f96c76608c92ed"
    "cd0aafca08282820542c21e475265929";
// Sets just the UUID and the block key and leaves the rest zero; the block index is passed to the
// cipher separately and does not come from the descriptor.
rpmb_info client() {
  rpmb_info i{};
  i.uuid = Uuid;
  auto k = unhex(Block_key);
  memcpy(i.block_key, k.data(), 16);
  return i;
}

class RpmbCrypt : public testing::Test {
 protected:
  void SetUp() override {
    // Drops the root key copy that an earlier test may have left in the cipher code. Without this,
    // the keys set on the next line could go unused.
    rpmb_crypt_reset_for_tests();
    rpmbtest::set_boot_keys(rpmbtest::device_key(), rpmbtest::root_key(), true);
    for (unsigned i = 0; i < 256; ++i) plain[i] = uint8_t(i);
  }
  void TearDown() override { rpmb_crypt_reset_for_tests(); }
  uint8_t plain[256];
};

TEST_F(RpmbCrypt, EachStepOfTheRealBlockCipher) {
  rpmb_info c = client();
  uint8_t storage[32], file[16], iv[16];
  // Each intermediate value is checked before the whole block, so a failure names the step that
  // went wrong.
  ASSERT_EQ(rpmb_client_storage_key(c.uuid, storage), TEE_SUCCESS);
  EXPECT_EQ(hex(storage, 32), Storage_key);
  ASSERT_EQ(rpmb_file_key(storage, c.block_key, file), TEE_SUCCESS);
  EXPECT_EQ(hex(file, 16), File_key);
  ASSERT_EQ(rpmb_essiv(file, Block_index, iv), TEE_SUCCESS);
  EXPECT_EQ(hex(iv, 16), Essiv_block_0x123);

  uint8_t out[256];
  ASSERT_EQ(rpmb_crypt_block(Rpmb_crypt_encrypt, Block_index, c, plain, out), TEE_SUCCESS);
  EXPECT_EQ(hex(out, 256), Cipher_0x123);
  // Decrypts in place, with the same buffer as input and output, so the cipher must not lose
  // ciphertext it still needs for the next 16 bytes.
  ASSERT_EQ(rpmb_crypt_block(Rpmb_crypt_decrypt, Block_index, c, out, out), TEE_SUCCESS);
  EXPECT_EQ(memcmp(out, plain, 256), 0);
}

TEST_F(RpmbCrypt, TheBlockIndexTheUuidAndTheRootKeyEachChangeTheCiphertext) {
  rpmb_info c = client();
  uint8_t a[256], b[256];
  ASSERT_EQ(rpmb_crypt_block(Rpmb_crypt_encrypt, Block_index, c, plain, a), TEE_SUCCESS);
  ASSERT_EQ(rpmb_crypt_block(Rpmb_crypt_encrypt, Block_index + 1, c, plain, b), TEE_SUCCESS);
  EXPECT_NE(memcmp(a, b, 256), 0);
  rpmb_info other = c;
  // Flips one bit in the last UUID byte, 0x80 to 0x81, while the block key stays the same; the
  // change can reach the ciphertext only through the UUID.
  other.uuid.clockSeqAndNode[7] ^= 1;
  ASSERT_EQ(rpmb_crypt_block(Rpmb_crypt_encrypt, Block_index, other, plain, b), TEE_SUCCESS);
  EXPECT_NE(memcmp(a, b, 256), 0);

  // The root key is copied at first use and kept.
  uint8_t root2[32];
  memcpy(root2, rpmbtest::root_key(), 32);
  root2[0] ^= 1;
  // Changes the boot parameters after the cipher has been used: the ciphertext still equals a.
  // Only after the reset below is the new root key picked up.
  rpmbtest::set_boot_keys(rpmbtest::device_key(), root2, true);
  ASSERT_EQ(rpmb_crypt_block(Rpmb_crypt_encrypt, Block_index, c, plain, b), TEE_SUCCESS);
  EXPECT_EQ(memcmp(a, b, 256), 0);
  rpmb_crypt_reset_for_tests();
  ASSERT_EQ(rpmb_crypt_block(Rpmb_crypt_encrypt, Block_index, c, plain, b), TEE_SUCCESS);
  EXPECT_NE(memcmp(a, b, 256), 0);
}

TEST_F(RpmbCrypt, VirtualBlocksRoundTrip) {
  rpmb_info c = client();
  uint8_t out[256];
  // The virtual variant takes no block index, so the position of a block cannot influence its
  // ciphertext. The test checks that the data changes and comes back, again decrypting in place,
  // without a known answer.
  ASSERT_EQ(rpmb_virt_crypt_block(Rpmb_crypt_encrypt, c, plain, out), TEE_SUCCESS);
  EXPECT_NE(memcmp(out, plain, 256), 0);
  ASSERT_EQ(rpmb_virt_crypt_block(Rpmb_crypt_decrypt, c, out, out), TEE_SUCCESS);
  EXPECT_EQ(memcmp(out, plain, 256), 0);
}

}  // namespace
