// The TEE SE API over a scripted eSE server: arguments that are missing are
// logged as "TEE_Panic(0)" and the call goes on; readers and properties
// reach the caller as the API defines them.
#include <gtest/gtest.h>

#include <string>

#include "card_ese.h"
#include "kern/kip.h"
#include "tee_se_api.h"
#include "test_support.h"
#include "wy_log.h"

using namespace setest;

namespace {

size_t panics(const std::string &out) { return kern::test::count_of(out, "TEE_Panic(0)"); }

class TeeSeApi : public ::testing::Test {
 protected:
  void SetUp() override { kern::kip_set_log_threshold(WY_LOG_ERROR); }
  Card_ese ese_{[](const Bytes &) { return Bytes{0x90, 0x00}; }};
  TEE_SEReaderHandle reader_ = reinterpret_cast<TEE_SEReaderHandle>(Card_ese::Reader);
};

TEST_F(TeeSeApi, MissingArgumentsAreLoggedAndTheCallGoesOn) {
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(TEE_SEServiceOpen(nullptr), 0u); });
  EXPECT_EQ(panics(out), 1u) << out;
  EXPECT_EQ(ese_.server().ops().back(), uint64_t(SEServiceOpen)) << "opened at the server all the same";

  // No list or no length: logged, 0, nothing asked.
  size_t before = ese_.server().requests().size();
  uint32_t n = 2;
  TEE_SEReaderHandle list[2];
  auto service = reinterpret_cast<TEE_SEServiceHandle>(Card_ese::Service);
  out = kern::test::capture_stdout([&] {
    EXPECT_EQ(TEE_SEServiceGetReaders(service, nullptr, &n), 0u);
    EXPECT_EQ(TEE_SEServiceGetReaders(service, list, nullptr), 0u);
  });
  EXPECT_EQ(panics(out), 2u) << out;
  EXPECT_EQ(ese_.server().requests().size(), before);

  // A null handle goes to the server as 0; a null output is not written.
  out = kern::test::capture_stdout([&] {
    TEE_SESessionHandle s = nullptr;
    EXPECT_EQ(TEE_SEReaderOpenSession(nullptr, &s), 0u);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(TEE_SEReaderOpenSession(reader_, nullptr), 0u);
  });
  EXPECT_EQ(panics(out), 2u) << out;
  EXPECT_EQ(ese_.server().requests().back(), (Words{SEReaderOpenSession, Card_ese::Reader}));

  // Refused below (0xFFFF0006): the line again, and the code.
  out = kern::test::capture_stdout([&] {
    uint32_t len = 8;
    uint8_t rsp[8];
    EXPECT_EQ(TEE_SEChannelTransmit(reinterpret_cast<TEE_SEChannelHandle>(0x77), nullptr, 4, rsp, &len),
              0xFFFF0006u);
  });
  EXPECT_EQ(panics(out), 2u) << out;
  out = kern::test::capture_stdout([&] { EXPECT_EQ(TEE_SESecureChannelOpen(nullptr, nullptr), 0xFFFF0006u); });
  EXPECT_EQ(panics(out), 3u) << "the channel, the parameters, and the refusal: " << out;
}

TEST_F(TeeSeApi, PropertiesAndReaders) {
  ese_.set_reader_bits(5);
  TEE_SEReaderProperties p{false, true, false};
  TEE_SEReaderGetProperties(reader_, &p);
  EXPECT_TRUE(p.sePresent);
  EXPECT_FALSE(p.teeOnly);
  EXPECT_TRUE(p.selectResponseEnable);

  // Three readers, room for two.
  ese_.set_readers(3);
  auto service = reinterpret_cast<TEE_SEServiceHandle>(Card_ese::Service);
  TEE_SEReaderHandle list[3] = {};
  uint32_t n = 2;
  ASSERT_EQ(TEE_SEServiceGetReaders(service, list, &n), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(list[1], reinterpret_cast<TEE_SEReaderHandle>(Card_ese::Reader + 1));
  EXPECT_EQ(list[2], nullptr);
  // A count larger than one reply can carry is cut before the array is
  // sized: the server is asked for 62.
  std::vector<TEE_SEReaderHandle> many(1000);
  n = 1000;
  ASSERT_EQ(TEE_SEServiceGetReaders(service, many.data(), &n), 0u);
  EXPECT_EQ(ese_.server().requests().back(), (Words{SEServiceGetReaders, Card_ese::Service, 62}));
  EXPECT_EQ(n, 3u);
}

}  // namespace
