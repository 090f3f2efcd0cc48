// The loader with its real launcher, for tests that launch TA images as
// processes of their own: the loader's start-up table ("rom" over the
// build's ROM directory, gates that nobody serves for the platform's and
// the other servers' names) and, where a test asks for them, scripted
// stand-ins of "sst_register", "ese_register" and "VSD". Without them
// those names are absent, as in a system whose storage server, eSE server
// and security manager do not exist yet.
//
// The table is set up once per process (ctest runs every test case in a
// process of its own).
#pragma once

#include <string>
#include <vector>

#include "reg_servers.h"
#include "kta_msg.h"
#include "loader_fixture.h"
#include "tee_uuid.h"

namespace kta_test {

// The scripted registration servers of the test library.
using kern::test::Fake_ese;
using kern::test::Fake_sst;
using kern::test::Fake_vsd;
using kern::test::Reg_event;

struct Launch_options {
  bool sst = false;
  bool ese = false;
  bool vsd = false;
  std::vector<std::string> omit;  // names left out of the loader's table
  std::string rom_dir;            // another ROM directory than the build's
};

struct Launch_env {
  Fake_sst *sst = nullptr;
  Fake_ese *ese = nullptr;
  Fake_vsd *vsd = nullptr;
};

// Sets the loader up once: context, pool, table, the real launcher.
Launch_env &launch_setup(const Launch_options &o = {});

// Has the scripted "VSD" hand out the ROM image `rom` as the TA `uuid`;
// false when the image cannot be read.
bool vsd_add_rom(Launch_env &env, const char *rom, const TEE_UUID &uuid);

// The test TAs of the ROM.
extern const TEE_UUID Test_kta;
extern const TEE_UUID Test_kta_client;
extern const TEE_UUID Test_driver;

// Client requests through the pool, as the normal world writes them.
Kta_msg_arg open_session(const TEE_UUID &uuid, const std::vector<Kta_msg_param> &extra = {},
                         uint64_t pa = Test_pool::Pool_pa + 0x1000, unsigned handler = 0);
Kta_msg_arg invoke_command(uint32_t session, uint32_t cmd, const std::vector<Kta_msg_param> &ps,
                           uint64_t pa = Test_pool::Pool_pa + 0x1000, unsigned handler = 0);
Kta_msg_arg close_session(uint32_t session, uint64_t pa = Test_pool::Pool_pa + 0x1000,
                          unsigned handler = 0);

// A session of the normal world on a TA, its messages at pool address pa
// on handler h.
struct Nw_session {
  uint64_t pa;
  unsigned h;
  uint32_t session = 0;
  Nw_session(const TEE_UUID &uuid, uint64_t pa_, unsigned h_) : pa(pa_), h(h_) {
    Kta_msg_arg o = open_session(uuid, {}, pa, h);
    EXPECT_EQ(o.ret, 0u);
    session = o.session;
  }
};

// The running task of `uuid` (a reference of the caller's), or none.
KtaLoader::Task_ref running_task(const TEE_UUID &uuid);

// True while the process `pid` exists (it is reaped once the loader has
// received its end).
bool process_exists(int pid);

}  // namespace kta_test
