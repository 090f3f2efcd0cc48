// The keyed intrusive list: order, links, keys, remove passes.
#include "toolbox/dict.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kern/low_arena.h"

namespace {

// The item part need not come first in a record.
struct Agent_part {
  // The virtual destructor gives Agent_part a hidden table pointer, so the DictItem base of a Ta
  // lies at a non-zero offset. Converting between record and item has to adjust the address; a
  // plain reinterpretation would miss the links.
  virtual ~Agent_part() = default;
  int refs = 0;
};
struct Ta : Agent_part, ToolBox::DictItem<TEE_UUID> {
  int tag = 0;
};

struct Session : kern::Low_alloc, ToolBox::DictItem<int64_t> {
  // The key is the full 64-bit address while id() keeps its low 32 bits, so the two are equal only
  // for a record below 4 GiB.
  Session() { key = reinterpret_cast<int64_t>(this); }
  unsigned id() const { return unsigned(reinterpret_cast<uintptr_t>(this)); }
};

TEE_UUID uuid(uint8_t last) {
  TEE_UUID u{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, last}};
  return u;
}

template <typename T, typename K>
std::vector<T *> order(ToolBox::Dict<T, K> &d) {
  std::vector<T *> v;
  // Returning true keeps the walk going, so the vector receives the whole list in link order.
  d.walk([&](T *r) {
    v.push_back(r);
    return true;
  });
  return v;
}

TEST(Dict, EmptyListFindsNothing) {
  ToolBox::Dict<Ta, TEE_UUID> d;
  EXPECT_EQ(d.find(uuid(1)), nullptr);
  EXPECT_EQ(d.head, nullptr);
}

TEST(Dict, InsertKeepsOrderAndRemoveRelinks) {
  Ta a, b, c;
  a.key = uuid(1), b.key = uuid(2), c.key = uuid(3);
  struct Case {
    const char *what;
    Ta *removed;
    std::vector<Ta *> left;
  } cases[] = {
      {"head", &a, {&b, &c}},
      {"middle", &b, {&a, &c}},
      {"last", &c, {&a, &b}},
  };
  for (const Case &cs : cases) {
    ToolBox::Dict<Ta, TEE_UUID> d;
    d.insert(&a);
    d.insert(&b);
    d.insert(&c);
    EXPECT_EQ(order(d), (std::vector<Ta *>{&a, &b, &c}));
    d.remove(cs.removed);
    EXPECT_EQ(order(d), cs.left) << cs.what;
    EXPECT_EQ(d.head, cs.left.front()) << cs.what;
    EXPECT_TRUE(cs.removed->is_alone()) << cs.what;
    EXPECT_EQ(d.find(cs.removed->key), nullptr) << cs.what;
    EXPECT_EQ(d.count, 2);
    // The same three records go into a fresh list in the next case, and destroying a list does not
    // unlink them, so the two left over are removed here.
    for (Ta *t : cs.left) d.remove(t);
    EXPECT_EQ(d.head, nullptr);
  }
}

TEST(Dict, SingleRecordLinksToItself) {
  ToolBox::Dict<Ta, TEE_UUID> d;
  Ta a;
  a.key = uuid(1);
  d.insert(&a);
  EXPECT_EQ(d.head, &a);
  // The links form a ring: the last record leads back to the first, and a lone one to itself.
  EXPECT_EQ(a.get_next_item(), static_cast<cxx::List_item *>(&a));
  EXPECT_EQ(d.find(uuid(1)), &a);
  d.remove(&a);
  EXPECT_EQ(d.head, nullptr);
  EXPECT_TRUE(a.is_alone());
}

// The keys share their first 15 bytes, so a comparison that stopped short of the sixteenth would
// confuse a with b.
TEST(Dict, UuidKeysDifferInTheirLastByte) {
  ToolBox::Dict<Ta, TEE_UUID> d;
  Ta a, b;
  a.key = uuid(1);
  b.key = uuid(2);
  d.insert(&a);
  d.insert(&b);
  EXPECT_EQ(d.find(uuid(2)), &b);
  EXPECT_EQ(d.find(uuid(1)), &a);
  EXPECT_EQ(d.find(uuid(3)), nullptr);
  d.remove(&a);
  d.remove(&b);
}

TEST(Dict, AddressKeysFoundBy32BitIds) {
  ToolBox::Dict<Session, unsigned> d;
  auto *s1 = new Session, *s2 = new Session;
  ASSERT_LT(reinterpret_cast<uintptr_t>(s1), uintptr_t{1} << 32) << "ids need records below 4 GiB";
  d.insert(s1);
  d.insert(s2);
  EXPECT_EQ(d.find(s2->id()), s2);
  EXPECT_EQ(d.find(s1->id()), s1);
  EXPECT_EQ(d.find(0u), nullptr);
  EXPECT_EQ(d.find(s1->id() + 8), nullptr);
  // A record above 4 GiB is never found by its id.
  Session high_shape;
  // With an id of 0x1000 the key becomes 0x100001000: the same low half, so a comparison cut to 32
  // bits would match. s1 leaves the list first, so that a hit could come only from this record.
  high_shape.key = int64_t(0x100000000LL) + int64_t(s1->id());
  d.remove(s1);
  d.insert(&high_shape);
  EXPECT_EQ(d.find(s1->id()), nullptr);
  d.remove(&high_shape);
  d.remove(s2);
  delete s1;
  delete s2;
}

TEST(Dict, RemovePassHandsEachMatchOverOnce) {
  ToolBox::Dict<Ta, TEE_UUID> d;
  Ta r[5];
  // The tags run 0, 1, 0, 1, 0: the first pass takes r[1] and r[3], and the second empties the
  // list, head included.
  for (int i = 0; i < 5; ++i) {
    r[i].key = uuid(uint8_t(i));
    r[i].tag = i % 2;
    d.insert_scanned(&r[i]);
  }
  std::vector<Ta *> taken;
  d.remove_pass([](Ta *t) { return t->tag == 1; }, [&](Ta *t) { taken.push_back(t); });
  EXPECT_EQ(taken, (std::vector<Ta *>{&r[1], &r[3]}));
  EXPECT_EQ(order(d), (std::vector<Ta *>{&r[0], &r[2], &r[4]}));
  taken.clear();
  d.remove_pass([](Ta *) { return true; }, [&](Ta *t) { taken.push_back(t); });
  EXPECT_EQ(taken.size(), 3u);
  EXPECT_EQ(d.head, nullptr);
}

TEST(Dict, DestroyingAListLeavesItsRecordsAlone) {
  // Declared outside the block so that they outlive the list and their links can still be read.
  Ta a, b;
  {
    ToolBox::Dict<Ta, TEE_UUID> d;
    d.insert(&a);
    d.insert(&b);
  }
  EXPECT_EQ(a.get_next_item(), static_cast<cxx::List_item *>(&b));
  EXPECT_EQ(b.get_next_item(), static_cast<cxx::List_item *>(&a));
}

TEST(Dict, ConcurrentInsertRemoveAndFind) {
  ToolBox::Dict<Session, unsigned> d;
  std::vector<std::thread> th;
  for (int t = 0; t < 4; ++t)
    th.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto *s = new Session;
        d.insert(s);
        EXPECT_EQ(d.find(s->id()), s);
        // The record must leave the list before it is deleted, since other threads are still
        // following the links.
        d.remove(s);
        delete s;
      }
    });
  for (auto &t : th) t.join();
  // Read after the joins, when no thread changes the list any more; all 2000 inserts have been
  // matched by a remove.
  EXPECT_EQ(d.head, nullptr);
  EXPECT_EQ(d.count, 0);
}

}  // namespace
