// wYmap's requests to sigma0 against a scripted root pager: request ids,
// page sizes, the retry rule and the post-map blocks.
#include "sigma0_map.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

using namespace wymap;
namespace Fpage = kern::Fpage;

namespace {

// Checks the request loops of sigma0_map_phys and sigma0_post_map without any IPC. Fake_sigma0
// supplies the call they are given, records each request and plays back scripted answers; the
// tests then compare the recorded sequence with the expected one. Every run gets a new fake, so
// neither records nor unused answers carry over.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// Records every request and answers from a script; once the script is
// done, every request succeeds with one item.
struct Fake_sigma0 {
  struct Request {
    uint64_t word, fpage, window;
  };
  std::vector<Request> got;
  std::deque<Sigma0_answer> script;

  Sigma0_call call() {
    // The closure holds a pointer to this object, so the fake must stay in place and outlive the
    // call it hands out.
    return [this](uint64_t word, uint64_t fpage, uint64_t window) {
      got.push_back({word, fpage, window});
      if (script.empty()) return Sigma0_answer{0, 1};
      Sigma0_answer a = script.front();
      script.pop_front();
      return a;
    };
  }
};

TEST(Sigma0Map, RequestIdAndPageSizeFollowTheRangeAndTheRegion) {
  struct Case {
    const char *what;
    uint64_t pa, region, size;
    bool cached, nonsecure;
    long result;
    uint64_t id;
    unsigned order;
    size_t pages;
  } cases[] = {
      {"4 KiB secure cached", 0x48000000, 0x7f0000001000, 4 * KiB, true, false, 0, 0x80, 12, 1},
      {"secure uncached", 0x48000000, 0x7f0000001000, 8 * KiB, false, false, 0, 0x70, 12, 2},
      {"non-secure cached", 0xA0000000, 0x7f0000001000, 4 * KiB, true, true, 0, 0x50, 12, 1},
      {"4 MiB non-secure uncached in 2 MiB pages", 0xA0400000, 0x7f0000400000, 4 * MiB, false,
       true, 0, 0x40, 21, 2},
      {"region not 2 MiB aligned: 4 KiB pages", 0xA0400000, 0x7f0000001000, 2 * MiB, true, true, 0,
       0x50, 12, 512},
      {"size not 2 MiB: 4 KiB pages", 0xA0400000, 0x7f0000400000, 2 * MiB + 4 * KiB, true, true, 0,
       0x50, 12, 513},
      {"16 bytes", 0xA0000000, 0x7f0000001000, 16, true, true, Sigma0_misaligned, 0, 0, 0},
      {"pa inside a page", 0xA0000800, 0x7f0000001000, 4 * KiB, true, true, Sigma0_misaligned, 0,
       0, 0},
      {"region inside a page", 0xA0000000, 0x7f0000001800, 4 * KiB, true, true,
       Sigma0_misaligned, 0, 0, 0},
  };
  // 2 MiB pages need pa, region and size all to be multiples of 2 MiB. A size of 2 MiB + 4 KiB
  // fails that as a whole, so it goes as 513 small pages and not as one large and one small. A
  // misaligned request must fail before anything is sent, hence zero pages.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fake_sigma0 s0;
    EXPECT_EQ(sigma0_map_phys(s0.call(), c.pa, c.region, c.size, c.cached, c.nonsecure), c.result);
    ASSERT_EQ(s0.got.size(), c.pages);
    const uint64_t page = uint64_t{1} << c.order;
    for (size_t i = 0; i < s0.got.size(); ++i) {
      const auto &g = s0.got[i];
      EXPECT_EQ(g.word, ~uint64_t{0xFF} | c.id);
      EXPECT_EQ(Fpage::addr(g.fpage), c.pa + i * page);
      EXPECT_EQ(Fpage::order(g.fpage), c.order);
      // Address and window advance together, so page i of the range lands in page i of the region.
      EXPECT_EQ(Fpage::addr(g.window), c.region + i * page);
      EXPECT_EQ(Fpage::order(g.window), c.order);
    }
  }
}

TEST(Sigma0Map, CanceledSendIsRetriedOtherErrorsFail) {
  using A = Sigma0_answer;
  struct Case {
    const char *what;
    std::vector<A> script;
    long result;
    size_t calls;
  } cases[] = {
      {"send canceled, then mapped", {A{6, 0}}, 0, 2},
      {"send aborted twice, then mapped", {A{14, 0}, A{6, 0}}, 0, 3},
      {"receive time-out", {A{3, 0}}, Sigma0_ipc_failed, 1},
      {"partner gone", {A{1, 0}}, Sigma0_ipc_failed, 1},
      {"receive canceled is no send-phase error", {A{7, 0}}, Sigma0_ipc_failed, 1},
      {"answer without an item", {A{0, 0}}, Sigma0_not_mapped, 1},
  };
  // Codes 6 and 14 differ only in bit 3, which the retry rule masks out; 7 stays 7 and fails. A
  // retried case makes one call per scripted error plus the one that succeeds by default.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both operations share the retry rule, and 4 KiB is a single request for either, so one
    // expected count fits both.
    for (bool post : {false, true}) {
      Fake_sigma0 s0;
      s0.script.assign(c.script.begin(), c.script.end());
      long r = post ? sigma0_post_map(s0.call(), 0xA0000000, 4 * KiB)
                    : sigma0_map_phys(s0.call(), 0xA0000000, 0x7f0000001000, 4 * KiB, true, true);
      EXPECT_EQ(r, c.result) << (post ? "post-map" : "map");
      EXPECT_EQ(s0.got.size(), c.calls) << (post ? "post-map" : "map");
      for (const auto &g : s0.got) EXPECT_EQ(g.word, s0.got[0].word) << "the same request again";
    }
  }
}

TEST(Sigma0Map, PostMapSplitsTheRangeIntoDividingBlocks) {
  struct Case {
    uint64_t size;
    std::vector<unsigned> orders;
  } cases[] = {
      {4 * KiB, {12}},
      {12 * KiB, {12, 13}},
      {3 * MiB, {20, 21}},
      {4 * MiB, {22}},
      {2 * GiB, {30, 30}},
  };
  // A block must divide what remains. 8 KiB does not divide 12 KiB, so 4 KiB goes first and the
  // remaining 8 KiB follows as order 13; 3 MiB likewise goes as 1 MiB and then 2 MiB. Orders stop
  // at 30, so 2 GiB takes two blocks.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    Fake_sigma0 s0;
    const uint64_t pa = 0x100000000;
    EXPECT_EQ(sigma0_post_map(s0.call(), pa, c.size), 0);
    ASSERT_EQ(s0.got.size(), c.orders.size());
    uint64_t at = pa;
    for (size_t i = 0; i < c.orders.size(); ++i) {
      EXPECT_EQ(s0.got[i].word, ~uint64_t{0xFF} | 0xE0);
      EXPECT_EQ(Fpage::addr(s0.got[i].fpage), at);
      EXPECT_EQ(Fpage::order(s0.got[i].fpage), c.orders[i]);
      EXPECT_EQ(Fpage::rights(s0.got[i].fpage), kern::Mem_rights::RWX);
      // Post-map only announces the range, so no receive window is opened for it.
      EXPECT_EQ(s0.got[i].window, 0u);
      at += uint64_t{1} << c.orders[i];
    }
  }
}

}  // namespace
