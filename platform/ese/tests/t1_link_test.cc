// The transport's T=1 link against the eSE model through the SPI
// controller model: chaining both ways, retransmission, extra time, a mute
// card within the retry bound, SPI failures, and "global_lock" around every
// transfer.
#include <gtest/gtest.h>

#include "ese_spi_p73.h"
#include "hw/t1.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "link_fixture.h"

using namespace esetest;

namespace {

const Bytes Ok = {0x90, 0x00};

Bytes select_echo(Link_models &m) { return m.apdu(select_apdu(0x00, hw::Ese_card::Echo_aid)); }

TEST(T1Link, ResetGivesTheAtrAndEchoesGoBothWaysChained) {
  Link_models m;
  ASSERT_NE(m.dev, nullptr);
  uint8_t atr[64];
  size_t n = 0;
  ASSERT_EQ(p73_t1_reset(m.dev, atr, sizeof(atr), &n), P73_OK);
  EXPECT_EQ(Bytes(atr, atr + n), m.card.atr());
  ASSERT_EQ(select_echo(m).size(), 13u);

  // From one block to the largest command, 0x10000 bytes each way less the
  // header: byte-exact.
  for (size_t total : {size_t{16}, size_t{263}, size_t{264}, size_t{5000}, size_t{0x10000}}) {
    Bytes cmd = echo_apdu(total);
    EXPECT_EQ(m.apdu(cmd), echo_answer(cmd)) << total;
  }
  auto log = m.card.apdu_log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log.back().command.size(), 0x10000u);
  EXPECT_EQ(m.stats().lrc_errors, 0u);

  // An answer longer than the caller's buffer is not taken.
  Bytes cmd = echo_apdu(300), small(100);
  size_t got = 0;
  EXPECT_EQ(p73_t1_transceive(m.dev, cmd.data(), cmd.size(), small.data(), small.size(), &got),
            P73_ERR_OVERFLOW);
  EXPECT_EQ(got, 293u);
  EXPECT_EQ(p73_t1_transceive(m.dev, cmd.data(), 0, small.data(), small.size(), &got), P73_ERR_PARAM);
}

// Each fault once: the APDU still gets its answer, the card serves it once.
TEST(T1Link, FaultsAreRecoveredFrom) {
  struct Row {
    const char *what;
    void (*inject)(Link_models &);
    uint32_t p73_link_stats::*counter;
  } rows[] = {
      {"bad LRC on the card's block", [](Link_models &m) { m.card.corrupt_lrc(1); },
       &p73_link_stats::lrc_errors},
      {"bad LRC in a chained answer", [](Link_models &m) { m.card.corrupt_lrc(3); },
       &p73_link_stats::lrc_errors},
      {"SPI error", [](Link_models &m) { m.spi.fail_transfers(1); }, &p73_link_stats::spi_errors},
      {"hung SPI transfer", [](Link_models &m) { m.spi.hang_transfers(1); }, &p73_link_stats::spi_errors},
      {"a slow card asks for more time", [](Link_models &m) { m.card.set_delay_ms(2 * hw::t1::Bwt_ms, 1); },
       &p73_link_stats::wtx},
  };
  for (const Row &r : rows) {
    Link_models m;
    ASSERT_EQ(select_echo(m).size(), 13u);
    Bytes cmd = echo_apdu(700);
    uint32_t before = m.stats().*r.counter;
    r.inject(m);
    EXPECT_EQ(m.apdu(cmd), echo_answer(cmd)) << r.what;
    EXPECT_GT(m.stats().*r.counter, before) << r.what;
    EXPECT_EQ(m.card.apdu_log().size(), 2u) << r.what;
  }
  // The retransmitted block is the card's.
  Link_models m;
  select_echo(m);
  m.card.corrupt_lrc(1);
  Bytes cmd = echo_apdu(16);
  EXPECT_EQ(m.apdu(cmd), echo_answer(cmd));
  EXPECT_GE(m.card.link_stats().resent, 1u);
}

TEST(T1Link, AMuteCardFailsWithinTheRetryBound) {
  Link_models m;
  select_echo(m);
  m.card.set_mute(true);
  uint64_t start = kern::now_us();
  int r = 0;
  EXPECT_TRUE(m.apdu(echo_apdu(16), &r).empty());
  EXPECT_EQ(r, P73_ERR_LINK);
  uint64_t spent_ms = (kern::now_us() - start) / 1000;
  uint64_t bound = (2 * (1 + P73_MAX_RETRIES) + P73_MAX_RESYNCH) * hw::t1::Bwt_ms;
  EXPECT_GE(spent_ms, (1 + P73_MAX_RETRIES) * hw::t1::Bwt_ms);
  EXPECT_LE(spent_ms, bound + hw::t1::Bwt_ms) << "system time";
  EXPECT_EQ(m.stats().resynch, P73_MAX_RESYNCH);
  // It speaks again: the link resynchronises and goes on.
  m.card.set_mute(false);
  Bytes cmd = echo_apdu(16);
  EXPECT_EQ(m.apdu(cmd), echo_answer(cmd));
}

// Checks at every transfer that the master holds "global_lock".
struct Lock_checker : hw::Spi_device {
  hw::Spi_device *inner;
  kern::Cap_idx lock;
  unsigned transfers = 0, unlocked = 0;
  void transfer(const uint8_t *tx, uint8_t *rx, size_t len) override {
    ++transfers;
    if (kern::sem_down(lock, kern::Timeout_zero) == 0) {
      ++unlocked;
      kern::sem_up(lock);
    }
    inner->transfer(tx, rx, len);
  }
};

TEST(T1Link, EveryTransferHoldsTheGlobalLock) {
  kern::Cap_idx lock = kern::cap_alloc();
  ASSERT_EQ(kern::create_semaphore(lock, 1), 0);
  ASSERT_TRUE(kern::add_name("global_lock", lock));
  Link_models m;
  Lock_checker check;
  check.inner = &m.card;
  check.lock = lock;
  m.spi.attach(hw::spi::Cs_ese, &check);
  Bytes cmd = echo_apdu(2000);
  select_echo(m);
  EXPECT_EQ(m.apdu(cmd), echo_answer(cmd));
  EXPECT_GT(check.transfers, 20u);
  EXPECT_EQ(check.unlocked, 0u);
  EXPECT_EQ(kern::sem_down(lock, kern::Timeout_zero), 0) << "given back after each";
  kern::sem_up(lock);
}

}  // namespace
