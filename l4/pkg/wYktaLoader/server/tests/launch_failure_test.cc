// Launches that fail: images from a scripted security manager that are no
// TA of this build, name another TA or ask for a name the loader lacks; a
// ROM without the runtime. Every failure leaves nothing published and
// every registration undone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "kern/boot.h"
#include "globals.h"
#include "launch.h"
#include "launch_fixture.h"
#include "loader.h"
#include "scripted_gate.h"
#include "ta_image_builder.h"
#include "ta_name_space.h"

using namespace kta_test;

namespace {

TEE_UUID installed(uint8_t last) {
  return TEE_UUID{0x7E570000u + last, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, last}};
}

std::string hex(const TEE_UUID &u) {
  char s[33];
  KtaLoader::uuid_hex(u, s);
  return s;
}

int registrations(const Launch_env &env) {
  int n = 0;
  for (const Reg_event &e : env.sst->events()) n += e.op == 0 ? 1 : -1;
  return n;
}

TEST(LaunchFailure, ImagesThatAreNoTaOfThisBuild) {
  Launch_env &env = launch_setup({.sst = true, .ese = true, .vsd = true});
  KtaLoader::Ta_name_space &ns = KtaLoader::Ta_name_space::instance();
  Elf_options other_machine;
  other_machine.machine = Ldr::Elf_machine == 183 ? 62 : 183;

  struct Case {
    const char *what;
    TEE_UUID uuid;
    std::vector<uint8_t> image;  // empty: the security manager has none
    long error;
  } cases[] = {
      {"not verified", installed(1), {}, -2},
      {"not an ELF file", installed(2), std::vector<uint8_t>(256, 0x41), -22},
      {"another machine", installed(3), make_image({manifest_record(manifest(installed(3)))}, other_machine), -22},
      {"no manifest", installed(4), make_image({}), -22},
      {"the manifest names another TA", installed(5), make_image({manifest_record(manifest(Test_kta))}), -22},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.image.empty()) env.vsd->add(hex(c.uuid), c.image);
    size_t asked = env.vsd->asked().size();
    EXPECT_FALSE(KtaLoader::launch(c.uuid));
    EXPECT_EQ(KtaLoader::last_launch_error(), c.error);
    ASSERT_EQ(env.vsd->asked().size(), asked + 1);
    EXPECT_EQ(env.vsd->asked().back(), hex(c.uuid)) << "asked by its 32 hex digits";
    EXPECT_EQ(ns.listed(), 0) << "unpublished again";
    EXPECT_TRUE(env.sst->events().empty()) << "nothing registered under a UUID the image does not prove";
  }
}

// A version-2 TA whose mask selects "sst_key", which this loader lacks: the
// launch fails with -12 after the registrations, which are undone.
TEST(LaunchFailure, ANameTheLoaderLacks) {
  Launch_env &env = launch_setup({.sst = true, .vsd = true, .omit = {"sst_key"}});
  TEE_UUID u = installed(9);
  Ta_cfg c = manifest(u, 2);
  c.cap_mask = 1u << 7;
  env.vsd->add(hex(u), make_image({manifest_record(c)}));
  EXPECT_FALSE(KtaLoader::launch(u));
  EXPECT_EQ(KtaLoader::last_launch_error(), -12);
  EXPECT_EQ(KtaLoader::Ta_name_space::instance().listed(), 0);
  std::vector<Reg_event> ev = env.sst->events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].op, 0u);
  EXPECT_EQ(ev[1].op, 1u);
  EXPECT_EQ(memcmp(&ev[1].uuid, &u, sizeof(u)), 0);
  EXPECT_EQ(registrations(env), 0);
}

// A ROM without "l4re": the image was published, the launch cannot go on,
// and the image is unpublished again.
TEST(LaunchFailure, ARomWithoutTheRuntime) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("wy_rom_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(kern::rom_dir() + "/test_kta", dir / "test_kta",
                             std::filesystem::copy_options::overwrite_existing);
  launch_setup({.rom_dir = dir.string()});
  EXPECT_FALSE(KtaLoader::launch(Test_kta));
  EXPECT_EQ(KtaLoader::last_launch_error(), -2);
  EXPECT_EQ(KtaLoader::Ta_name_space::instance().listed(), 0);
  std::filesystem::remove_all(dir);
}

// A UUID with no image fails before the runtime is copied out of the ROM:
// opens of unknown UUIDs come from outside, any number of them.
TEST(LaunchFailure, AUuidWithoutAnImageAsksTheRomForNothing) {
  kern::test::Scripted_gate rom("rom");
  launch_setup({.vsd = true, .omit = {"rom"}});
  EXPECT_FALSE(KtaLoader::launch(installed(12)));
  EXPECT_EQ(KtaLoader::last_launch_error(), -2);
  EXPECT_TRUE(rom.msgs().empty()) << "the runtime was looked up for a launch that cannot go on";
  EXPECT_EQ(KtaLoader::Ta_name_space::instance().listed(), 0);
}

// An open of a UUID whose earlier instance has not undone its registrations
// waits for that; the storage server sees the old client go before the new
// one comes.
TEST(LaunchFailure, ALaterInstanceWaitsForTheEarlierOnesUnregistration) {
  Launch_env &env = launch_setup({.sst = true});
  // The earlier instance: registered, its teardown not yet done.
  KtaLoader::Task_ref old(new KtaLoader::App_task(Global::exception_server));
  old->cfg = manifest(Test_kta);
  old->init_objects();
  ASSERT_EQ(env.sst->events().size(), 1u);

  Kta_msg_arg o{};
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    o = open_session(Test_kta);
    opened = true;
  });
  while (KtaLoader::App_task::launches_waiting() == 0 && !opened) std::this_thread::yield();
  EXPECT_FALSE(opened) << "the open went on without waiting";
  EXPECT_EQ(env.sst->events().size(), 1u) << "the new instance waits before it registers";
  old->terminate();
  opener.join();
  ASSERT_EQ(o.ret, 0u);

  // The new instance from test_kta's image registers both of its clients
  // (its manifest gives it an RPMB region).
  std::vector<Reg_event> ev = env.sst->events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].op, 0u);
  EXPECT_EQ(ev[1].op, 1u) << "the earlier client goes first";
  EXPECT_EQ(ev[2].op, 0u);
  EXPECT_EQ(ev[2].kind, 0u);
  EXPECT_EQ(ev[3].op, 0u);
  EXPECT_EQ(ev[3].kind, 1u);
  EXPECT_TRUE(ev[3].service_cap);
  KtaLoader::Task_ref t = running_task(Test_kta);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->vfs_registered);
  t.reset();
  EXPECT_EQ(close_session(o.session).ret, 0u);
  EXPECT_EQ(env.sst->events().back().op, 1u);
}

}  // namespace
