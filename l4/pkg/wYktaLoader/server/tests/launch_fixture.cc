// The loader with its real launcher (see launch_fixture.h).
#include "launch_fixture.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "globals.h"
#include "kern/boot.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "kern/task.h"
#include "kta.h"
#include "loader.h"
#include "ta_name_space.h"

namespace kta_test {

// Sets up the loader for tests that launch real TA images, and sends it client requests.
// launch_setup() fills the table of names and installs the launcher, and has to come before the
// other calls that need the loader. The three session functions share one path: write a message
// into the pool at pa, hand it to the loader on a handler, and return the header found there
// afterwards.
const TEE_UUID Test_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
const TEE_UUID Test_kta_client = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x81}};
const TEE_UUID Test_driver = {0x01020304, 0x0506, 0x0708, {0x99, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x90}};

namespace {

// The names the TA tables draw on that stand for servers of the platform or
// of other programs: gates that no thread serves.
const char *const Unserved[] = {"global_lock", "arm_smc",   "wygate_reetime", "wygate_vfs",
                                "wygate_irq_state", "wygate_msg", "wymap_map_ns", "wymap_map",
                                "icu",         "sst_inf",   "sst_key"};

bool omitted(const Launch_options &o, const char *name) {
  for (const std::string &n : o.omit)
    if (n == name) return true;
  return false;
}

// An omitted name also hides a scripted server that was asked for: the server exists, but the
// loader cannot find it.
void add(const Launch_options &o, const char *name, kern::Cap_idx c) {
  if (!omitted(o, name)) kern::add_name(name, c);
}

}  // namespace

Launch_env &launch_setup(const Launch_options &o) {
  // The static runs the setup at the first call only; options given in later calls have no effect.
  static Launch_env *env = [&] {
    loader_setup();
    // A TA process keeps its full second to quit: on a loaded machine
    // it needs room to end; no test waits the time out.
    kern::set_time_scale(1.0);
    auto *e = new Launch_env;
    kern::Cap_idx rom = kern::cap_alloc();
    kern::create_rom_ns(rom, o.rom_dir);
    add(o, "rom", rom);
    for (const char *n : Unserved) {
      kern::Cap_idx g = kern::cap_alloc();
      kern::create_gate(g);
      add(o, n, g);
    }
    if (o.sst) {
      e->sst = new Fake_sst;
      add(o, "sst_register", e->sst->gate());
    }
    if (o.ese) {
      e->ese = new Fake_ese;
      add(o, "ese_register", e->ese->gate());
    }
    if (o.vsd) {
      e->vsd = new Fake_vsd;
      add(o, "VSD", e->vsd->gate());
    }
    Global::l4re_aux = kern::aux_lookup(kern::Aux_l4re);
    KtaLoader::install_launcher();
    return e;
  }();
  return *env;
}

// Needs an env set up with vsd = true. It reads from the build's ROM directory even if the options
// named another, and an unreadable file is still added, as an empty image.
bool vsd_add_rom(Launch_env &env, const char *rom, const TEE_UUID &uuid) {
  std::ifstream in(kern::rom_dir() + "/" + rom, std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char hex[33];
  KtaLoader::uuid_hex(uuid, hex);
  env.vsd->add(hex, image);
  return !image.empty();
}

Kta_msg_arg open_session(const TEE_UUID &uuid, const std::vector<Kta_msg_param> &extra, uint64_t pa,
                         unsigned handler) {
  std::vector<Kta_msg_param> ps = open_meta(uuid);
  // The extra parameters follow the two that name the TA, so the second extra is read back as
  // param(pa, 3).
  ps.insert(ps.end(), extra.begin(), extra.end());
  put_msg(pa, KTA_MSG_CMD_OPEN_SESSION, 0, Untouched, ps);
  // Checks only that the request was carried; the TA's or loader's verdict is in the returned ret,
  // which the caller must check.
  EXPECT_EQ(request(pa, handler), 0);
  return header(pa);
}

Kta_msg_arg invoke_command(uint32_t session, uint32_t cmd, const std::vector<Kta_msg_param> &ps,
                           uint64_t pa, unsigned handler) {
  // No parameters are put in front here, so ps[0] is read back as param(pa, 0).
  put_msg(pa, KTA_MSG_CMD_INVOKE_COMMAND, cmd, session, ps);
  EXPECT_EQ(request(pa, handler), 0);
  return header(pa);
}

Kta_msg_arg close_session(uint32_t session, uint64_t pa, unsigned handler) {
  put_msg(pa, KTA_MSG_CMD_CLOSE_SESSION, 0, session, {});
  EXPECT_EQ(request(pa, handler), 0);
  return header(pa);
}

KtaLoader::Task_ref running_task(const TEE_UUID &uuid) {
  KtaMgmt::wYkta *agent = KtaMgmt::wYkta::find_get(uuid);
  if (!agent) return KtaLoader::Task_ref();
  // The task reference is taken before the agent's is given back, so the task cannot go away in
  // between.
  KtaLoader::Task_ref t(agent->task());
  KtaMgmt::wYkta::put(agent);
  return t;
}

// Signal 0 only probes. An error other than ESRCH, such as EPERM, still means that the process
// exists, and pid > 0 keeps kill() from addressing process groups.
bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace kta_test
