// normal_world: the secure monitor and the normal world for a running TEE.
//
//   normal_world --root <dir> [--rpmb <file>] [--device <socket>]
//                [--irq <number>] [--boot <file>] [--no-ese] [--tee-wait <ms>]
//                [--pool-slices <n>]
//                [--fp-uuid <uuid>] [--no-counter-check] [--efuse-off] [--fresh-rpmb]
//                [-- <program> [arguments...]]
//
// --tee-wait bounds a client's wait for a TEE that does not answer
// (Config::tee_wait_ms, default 5000; 0 for no bound).
//
// --pool-slices shares the client pool past its head among this many
// clients (Layout::pool_slices, default 15; 0: every client copies through
// the head).
//
// --fp-uuid names the fingerprint TA in use, the answer of ioctl 80 on
// "/dev/tz_vfs", in the dashed form (default: all zeros, which no
// fingerprint library accepts).
//
// What the boot stages before the TEE leave behind: the anti-rollback
// counter check on in the kernel info page (--no-counter-check: off), the
// efuse checks on (--efuse-off: disabled), the RPMB device's key programmed
// with the boot values' key (--fresh-rpmb: a device that keeps its key
// unprogrammed).
//
// --boot names the file of the monitor's boot values (device secret, RPMB
// key, ids; boot_values_file.h); by default the build's etc/boot_values
// beside the program's bin directory.
//
// Serves "arm_smc" and the interrupt controller and plays the driver and
// the agent; hosts the SPI controller and the embedded secure element
// (--no-ese: a board without it). Without --device the TEE client device
// is where client programs look by default (tee_dev_path.h): $WY_TEE_DEVICE,
// else wytee0.sock in $XDG_RUNTIME_DIR or in /tmp/wytee-<uid>, made here
// with mode 0700. The program after "--" (the init stand-in) is started as
// a task with "arm_smc" and "icu" in its table, to hand on to the TEE's
// programs; the normal world ends when that task ends. SIGTERM or SIGINT
// ends that task (and with it the TEE) and then the normal world, with
// exit status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/task.h"
#include "nw/agent.h"
#include "nw/boot_values_file.h"
#include "nw/normal_world.h"
#include "tee_dev_path.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: normal_world --root <dir> [--rpmb <file>] [--device <socket>] [--irq <n>]\n"
          "                    [--boot <file>] [--no-ese] [--tee-wait <ms>] [--pool-slices <n>]\n"
          "                    [--fp-uuid <uuid>] [--no-counter-check] [--efuse-off] [--fresh-rpmb]\n"
          "                    [-- <program> [arguments...]]\n");
}

// SIGTERM and SIGINT: the handler only writes the signal's number to a
// pipe that a thread of ours reads.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
  char c = char(sig);
  (void)!::write(stop_pipe[1], &c, 1);
}

void catch_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// Waits for a stop signal; its number.
int wait_stop_signal() {
  char c = 0;
  while (::read(stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  return c;
}

// The task's end arrives on this gate as the parent protocol's signal.
long wait_for_exit(kern::Cap_idx gate) {
  kern::gate_bind(gate, kern::thread_self(), 0x10);
  for (;;) {
    uint64_t label;
    kern::Msg_tag t = kern::ipc_wait(&label);
    kern::Utcb *u = kern::utcb();
    if (!t.has_error() && t.label == kern::Proto::Parent && t.words >= 3 && u->mr[1] == 0)
      return long(u->mr[2]);
  }
}

// The build's etc/boot_values: bin/normal_world -> etc/boot_values.
std::string default_boot_values() {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return "etc/boot_values";
  std::string bin(exe, size_t(n));
  bin.resize(bin.rfind('/'));
  return bin.substr(0, bin.rfind('/')) + "/etc/boot_values";
}

}  // namespace

int main(int argc, char **argv) {
  catch_stop_signals();
  nw::Config cfg;
  bool device_given = false;
  std::string boot_file = default_boot_values();
  std::vector<std::string> program;
  std::array<uint8_t, 16> fp_uuid{};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--root") cfg.root = value();
    else if (a == "--rpmb") cfg.rpmb_file = value();
    else if (a == "--device") {
      cfg.device = value();
      device_given = true;
    }
    else if (a == "--irq") cfg.notify_irq = unsigned(strtoul(value().c_str(), nullptr, 0));
    else if (a == "--boot") boot_file = value();
    else if (a == "--no-ese") cfg.ese = false;
    else if (a == "--no-counter-check") cfg.counter_check = false;
    else if (a == "--efuse-off") cfg.efuse_disabled = true;
    else if (a == "--fresh-rpmb") cfg.rpmb_key_at_boot = false;
    else if (a == "--pool-slices") cfg.layout.pool_slices = uint32_t(strtoul(value().c_str(), nullptr, 0));
    else if (a == "--tee-wait") cfg.tee_wait_ms = uint32_t(strtoul(value().c_str(), nullptr, 0));
    else if (a == "--fp-uuid") {
      std::string text = value();
      if (!nw::tee_uuid_from_text(text, &fp_uuid)) {
        fprintf(stderr, "normal_world: %s is not a UUID of the form "
                        "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx\n", text.c_str());
        return 2;
      }
    }
    else if (a == "--") {
      for (++i; i < argc; ++i) program.push_back(argv[i]);
    } else {
      usage();
      return 2;
    }
  }
  if (cfg.root.empty()) {
    usage();
    return 2;
  }
  std::string err;
  if (!nw::read_boot_values(boot_file, cfg.boot, err)) {
    fprintf(stderr, "normal_world: no boot values: %s\n", err.c_str());
    return 1;
  }
  if (!device_given) {
    // Where clients look when they name no device (tee_dev_path.h).
    nw::dev::Default_device d = nw::dev::default_device();
    std::string why;
    if (!d.dir.empty() && !nw::dev::make_private_dir(d.dir, &why)) {
      fprintf(stderr, "normal_world: no private directory for the TEE client device: %s\n",
              why.c_str());
      return 1;
    }
    cfg.device = d.path;
  }

  // The program's process loads its libraries while the normal world is
  // made; its start below hands it its start-up data.
  if (!program.empty()) (void)kern::task_prepare_path(program[0], program);

  nw::Normal_world world(cfg);
  if (!world.ok()) return 1;
  world.agent().set_fp_uuid(fp_uuid);

  if (program.empty()) {
    // Serve until told to stop.
    wait_stop_signal();
    return 0;
  }

  kern::Cap_idx task = kern::cap_alloc(), exit_gate = kern::cap_alloc();
  kern::create_gate(exit_gate);
  if (kern::create_task(task) < 0) return 1;
  const kern::Cap_idx smc_at = kern::cap_from_slot(kern::Std_slot::First_name);
  const kern::Cap_idx icu_at = kern::cap_from_slot(kern::Std_slot::First_name + 1);
  kern::task_map(task, world.smc_gate(), smc_at);
  kern::task_map(task, world.icu(), icu_at);
  kern::task_map(task, exit_gate, kern::cap_from_slot(kern::Std_slot::Parent), kern::Rights::RWS);
  std::vector<kern::Cap_entry> names(2);
  names[0] = {smc_at, 0, {}};
  memcpy(names[0].name, "arm_smc", 7);
  names[1] = {icu_at, 0, {}};
  memcpy(names[1].name, "icu", 3);
  kern::task_set_names(task, names);
  if (kern::task_start(task, program[0], program) < 0) {
    fprintf(stderr, "normal_world: cannot start %s\n", program[0].c_str());
    return 1;
  }
  static std::atomic<bool> stopped{false};
  std::thread([task] {
    int sig = wait_stop_signal();
    stopped = true;
    fprintf(stderr, "normal_world: stopping (signal %d)\n", sig);
    // Init ends the programs it started; a task that does not end is
    // killed after a while.
    int pid = kern::task_pid(task);
    if (pid > 0) ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    kern::task_kill(task);
  }).detach();
  long value = wait_for_exit(exit_gate);
  if (stopped) {
    fprintf(stderr, "normal_world: stopped\n");
    return 0;
  }
  return int(value & 0xFF);
}
