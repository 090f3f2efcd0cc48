// The boot values file of a running TEE: what it keeps and what it refuses.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "nw/boot_values_file.h"

namespace {

// Checks that boot values survive being written to a file and read back, and that the reader takes
// well-formed lines only. Generated values are compared with the defaults and with a second draw,
// then read into an object that starts from the defaults, so equality proves the file was used. A
// table of small texts covers the refusals, after which the device secret must be unchanged.
TEST(BootValuesFile, RandomValuesRoundTripAndDifferFromTheDefaults) {
  nwtest::Temp_dir dir;
  nw::Boot_values a, b;
  ASSERT_TRUE(nw::random_boot_values(a));
  ASSERT_TRUE(nw::random_boot_values(b));
  const nw::Boot_values d = nw::Boot_values::defaults();
  EXPECT_NE(a.device_secret, d.device_secret);
  EXPECT_NE(a.rpmb_key, d.rpmb_key);
  EXPECT_NE(a.device_secret, b.device_secret);
  EXPECT_EQ(a.device_secret.size(), 16u);
  EXPECT_EQ(a.psn, d.psn);

  ASSERT_TRUE(nw::write_boot_values(dir / "boot", a));
  nw::Boot_values r = d;
  std::string err;
  ASSERT_TRUE(nw::read_boot_values(dir / "boot", r, err)) << err;
  EXPECT_EQ(r.device_secret, a.device_secret);
  EXPECT_EQ(r.rpmb_key, a.rpmb_key);
  EXPECT_EQ(r.hardware_id, a.hardware_id);
  EXPECT_EQ(r.chip_id, a.chip_id);
}

TEST(BootValuesFile, RefusedLines) {
  nwtest::Temp_dir dir;
  // The refused rows each break one rule: a wrong length, no value, a digit that is not
  // hexadecimal, an odd number of digits, an unknown name, or a number of 2^32, one more than 32
  // bits hold.
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"# only a comment\n\n", true},
      {"chip_id 0x1234 # the chip\npsn 414243\n", true},
      {"device_secret 00112233445566778899aabbccddeeff00\n", false},  // 17 bytes
      {"device_secret \n", false},
      {"rpmb_key 0011\n", false},
      {"hardware_id 0g\n", false},
      {"psn 123\n", false},
      {"colour blue\n", false},
      {"chip_id 0x100000000\n", false},
  };
  for (const Case &c : cases) {
    nwtest::write_file(dir / "boot", c.text);
    nw::Boot_values v = nw::Boot_values::defaults();
    std::string err;
    EXPECT_EQ(nw::read_boot_values(dir / "boot", v, err), c.ok) << c.text << err;
    if (!c.ok) {
      EXPECT_EQ(v.device_secret, nw::Boot_values::defaults().device_secret) << c.text;
    }
  }
  nw::Boot_values v;
  std::string err;
  EXPECT_FALSE(nw::read_boot_values(dir / "missing", v, err));
}

}  // namespace
