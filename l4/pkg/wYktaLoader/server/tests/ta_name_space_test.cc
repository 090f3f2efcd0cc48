// "ta_ns" on its own: publication, the per-task ports and the query
// protocol, with the test as the tasks that ask.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kern/ipc.h"
#include "kern/mem.h"
#include "kern/stream.h"
#include "launch_fixture.h"
#include "ta_name_space.h"

using namespace kta_test;
using KtaLoader::Ta_name_space;

namespace {

// A query on a port as a TA's runtime sends it; the image arrives in *got.
int64_t query(kern::Cap_idx port, const std::string &name, kern::Cap_idx *got = nullptr,
              int64_t label = kern::Proto::Namespace, uint32_t op = 0, int64_t claimed_len = -1) {
  kern::Ipc_stream ios;
  ios.put<uint32_t>(op);
  ios.put<uint64_t>(claimed_len < 0 ? name.size() : uint64_t(claimed_len));
  kern::Msg_tag tag = ios.tag(label);
  memcpy(reinterpret_cast<char *>(&kern::utcb()->mr[2]), name.data(), name.size());
  tag.words = uint16_t(2 + (name.size() + 7) / 8);
  kern::Cap_idx slot = kern::cap_alloc();
  kern::Utcb *u = kern::utcb();
  u->rcv = kern::Rcv_bufs{};
  u->rcv.caps[0] = slot;
  u->rcv.ncaps = 1;
  kern::Msg_tag t = kern::ipc_call(port, tag);
  u->rcv = kern::Rcv_bufs{};
  if (t.has_error()) return kern::ipc_error_result(u->error);
  if (got) *got = slot;
  return t.label;
}

std::string hex(const TEE_UUID &u) {
  char s[33];
  KtaLoader::uuid_hex(u, s);
  return s;
}

std::string upper(std::string s) {
  for (char &c : s) c = char(toupper(c));
  return s;
}

TEST(TaNameSpace, EachImageIsAnsweredOnceToItsOwnTask) {
  Launch_env &env = launch_setup({.vsd = true});
  Ta_name_space &ns = Ta_name_space::instance();

  // The test images come from the ROM, without the security manager.
  KtaLoader::Image_ref a = ns.publish(Test_kta), b = ns.publish(Test_kta_client);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(env.vsd->asked().empty());
  char path[Ta_name_space::Path_max];
  ns.published_name(a, path);
  EXPECT_STREQ(path, "ta_ns/0102030405060708090a0b0c0d0e0f80");
  std::unique_ptr<KtaLoader::Task_port> pa = ns.open_port(a), pb = ns.open_port(b);

  std::string name_a = hex(Test_kta);
  struct Case {
    const char *what;
    std::string name;
    int64_t label;
    uint32_t op;
    int64_t claimed;
    int64_t want;
  } refused[] = {
      {"another protocol", name_a, 0x4005, 0, -1, -39},
      {"another operation", name_a, kern::Proto::Namespace, 1, -1, -38},
      {"an empty name", "", kern::Proto::Namespace, 0, -1, -2},
      {"upper-case digits", upper(name_a), kern::Proto::Namespace, 0, -1, -2},
      {"a name that runs past the message", name_a, kern::Proto::Namespace, 0, 400, -2},
      {"a name longer than 504 bytes", name_a, kern::Proto::Namespace, 0, 505, -2},
      {"the image of another task", hex(Test_kta_client), kern::Proto::Namespace, 0, -1, -2},
  };
  for (const Case &c : refused) EXPECT_EQ(query(pa->gate(), c.name, nullptr, c.label, c.op, c.claimed), c.want) << c.what;

  // The asker of the launch gets its image once.
  kern::Cap_idx img = kern::Cap_invalid;
  ASSERT_EQ(query(pa->gate(), name_a, &img), 0);
  EXPECT_EQ(kern::cap_type(img), kern::Obj_type::Dataspace);
  EXPECT_EQ(query(pa->gate(), name_a), -2) << "answered once";
  EXPECT_THROW(ns.published_name(a, path), KtaLoader::Runtime_error);
  a.reset();  // the launch lets go of it

  // Answering the next image drops the namespace's reference to the first;
  // the task that received it still reads it whole.
  ASSERT_EQ(query(pb->gate(), hex(Test_kta_client)), 0);
  void *p = nullptr;
  ASSERT_EQ(kern::rm_attach(&p, 0, kern::Rm_flags::R | kern::Rm_flags::Search, img), 0);
  EXPECT_EQ(memcmp(p, "\x7f" "ELF", 4), 0);
  EXPECT_GT(kern::ds_size(img), 4096);
  kern::rm_detach(p);
  EXPECT_EQ(ns.listed(), 0);
}

TEST(TaNameSpace, WhatIsNotAnsweredGoesWithItsLaunch) {
  Launch_env &env = launch_setup({.vsd = true});
  Ta_name_space &ns = Ta_name_space::instance();

  // An image the security manager cannot give lists nothing.
  TEE_UUID unknown = {0x7E57FFFF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  std::string out = capture_stdout([&] { EXPECT_FALSE(ns.publish(unknown)); });
  EXPECT_NE(out.find("open ta '" + hex(unknown) + "' failed!"), std::string::npos) << out;
  EXPECT_EQ(env.vsd->asked(), std::vector<std::string>{hex(unknown)});
  EXPECT_EQ(ns.listed(), 0);

  // Unpublished before any port: gone.
  KtaLoader::Image_ref a = ns.publish(Test_kta);
  ASSERT_TRUE(a);
  EXPECT_EQ(ns.listed(), 1);
  ns.unpublish(a);
  EXPECT_EQ(ns.listed(), 0);
  EXPECT_THROW(ns.open_port(a), KtaLoader::Runtime_error);

  // A port that closes takes its unanswered entry, and its gate goes.
  a = ns.publish(Test_kta);
  std::unique_ptr<KtaLoader::Task_port> port = ns.open_port(a);
  kern::Cap_idx held = kern::cap_alloc();
  ASSERT_TRUE(kern::cap_copy(held, port->gate()));
  port.reset();
  EXPECT_EQ(ns.listed(), 0);
  EXPECT_LE(query(held, hex(Test_kta)), -2000) << "the port's gate is destroyed";
}

}  // namespace
