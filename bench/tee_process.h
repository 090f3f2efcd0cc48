// The TEE as the main job runs it, for the benchmarks: the normal_world
// program (monitor, driver, agent, the TEE client device) starting the
// init stand-in with the build's etc/tee.cfg, every part a process of its
// own, in a directory of its own (with the build's signed TAs under the
// normal world's root); their output goes to a log file there.
// The benchmark is a normal-world client from outside, through the TEE
// client API.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "tee_client_api.h"

extern char **environ;

namespace bench {

// "test_kta" and its commands (test_kta_cmds.h).
inline const TEEC_UUID Test_kta = {0x01020304, 0x0506, 0x0708,
                                   {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};

class Tee_process {
 public:
  // `env`: settings ("NAME=value") added to this program's environment.
  explicit Tee_process(const std::vector<std::string> &env = {}) {
    char tmpl[] = "/tmp/wy-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    ::mkdir((dir_ + "/root").c_str(), 0700);
    device_ = dir_ + "/tee.sock";
    const std::string &b = build_dir();
    // The build's signed TAs (nw/<root>/pqs/ta/*.ta) under the normal
    // world's root, as the main job puts them there.
    std::error_code ec;
    if (std::filesystem::is_directory(b + "/nw", ec))
      std::filesystem::copy(b + "/nw", dir_ + "/root", std::filesystem::copy_options::recursive, ec);
    std::vector<std::string> args = {b + "/bin/normal_world", "--root", dir_ + "/root", "--rpmb",
                                     dir_ + "/rpmb",          "--device", device_,     "--",
                                     b + "/bin/ned_init",     b + "/etc/tee.cfg"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/tee.log";
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> vars = env;
    for (char **e = environ; e && *e; ++e) vars.push_back(*e);  // the first of a name counts
    std::vector<char *> envp;
    for (auto &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    started_ns_ = now_ns();
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Tee_process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Tee_process(const Tee_process &) = delete;
  Tee_process &operator=(const Tee_process &) = delete;

  bool spawned() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &device() const { return device_; }
  // When the normal world was started (now_ns's clock).
  uint64_t started_ns() const { return started_ns_; }

  // Time on a processor of the whole TEE so far (normal_world and every
  // process below it, all their threads), in nanoseconds.
  uint64_t cpu_ns() const { return pid_ > 0 ? tree_cpu_ns(pid_) : 0; }

  // A context on the device, as soon as the device takes clients (polled
  // every 100 us for at most `ms` real milliseconds).
  bool connect(TEEC_Context *ctx, int ms = 30000) const {
    uint64_t end = now_ns() + uint64_t(ms) * 1000000;
    while (TEEC_InitializeContext(device_.c_str(), ctx) != TEEC_SUCCESS) {
      if (now_ns() > end || !spawned()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

 private:
  static uint64_t tree_cpu_ns(pid_t pid) {
    uint64_t ns = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &t : std::filesystem::directory_iterator(dir, ec)) {
      uint64_t on_cpu = 0;
      if (std::ifstream(t.path() / "schedstat") >> on_cpu) ns += on_cpu;
      std::ifstream kids(t.path() / "children");
      pid_t c;
      while (kids >> c) ns += tree_cpu_ns(c);
    }
    return ns;
  }

  std::string dir_, device_;
  pid_t pid_ = 0;
  uint64_t started_ns_ = 0;
};

// A context and one session on test_kta.
struct Tee_client {
  TEEC_Context ctx{};
  TEEC_Session session{};
  bool connected = false, opened = false;

  bool open(const Tee_process &tee) {
    connected = tee.connect(&ctx);
    if (!connected) return false;
    TEEC_Operation op{};
    uint32_t origin;
    opened = TEEC_OpenSession(&ctx, &session, &Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) ==
             TEEC_SUCCESS;
    return opened;
  }
  ~Tee_client() {
    if (opened) TEEC_CloseSession(&session);
    if (connected) TEEC_FinalizeContext(&ctx);
  }
};

}  // namespace bench
