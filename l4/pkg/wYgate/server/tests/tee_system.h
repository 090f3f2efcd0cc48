// Test fixture: the whole TEE as the main job boots it, in separate
// processes: this process plays the normal world (monitor, driver, agent,
// RPMB device, TEE client device, the hardware models) and the init
// stand-in, which starts the TEE's programs from the build's etc/tee.cfg.
// Normal-world client code in this process reaches the TEE through the TEE
// client API on device().
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "init.h"
#include "kern/kip.h"
#include "nw/normal_world.h"

namespace teetest {

inline std::string build_dir() {
  const char *b = getenv("WY_BUILD_DIR");
  return b ? b : ".";
}

// A configuration hook of Tee_system: a device whose RPMB key the boot
// stages left unprogrammed.
inline void fresh_rpmb(nw::Config &c) { c.rpmb_key_at_boot = false; }

class Tee_system {
 public:
  // Boots the TEE and waits until the normal world has seen it start.
  // `before_boot` may change the normal world (its memory, the monitor's
  // answers) before the first program starts. The normal world's files and
  // RPMB device live in a directory of this object's own, or in `dir` when
  // given, so that a TEE booted again there finds them.
  //
  // The signed TAs of the build's normal-world tree (nw/, wy_ta SIGN) are
  // copied under the root first, as the main job puts them there;
  // `configure` may change the normal world's configuration before it is
  // made (its boot stages: a fresh RPMB device, the policy bits).
  explicit Tee_system(const std::string &description = build_dir() + "/etc/tee.cfg",
                      const std::function<void(nw::Normal_world &)> &before_boot = {},
                      const std::string &dir = {},
                      const std::function<void(nw::Config &)> &configure = {}) {
    nw::Config cfg = nwtest::config_in(tmp_);
    if (!dir.empty()) {
      cfg.root = dir + "/root";
      cfg.rpmb_file = dir + "/rpmb.img";
    }
    if (configure) configure(cfg);
    install_signed_tas(cfg.root);
    world_ = std::make_unique<nw::Normal_world>(cfg);
    if (!world_->ok()) return;
    world_->publish_names();
    if (before_boot) before_boot(*world_);
    std::ifstream in(description);
    kern::init::Description d;
    std::string err;
    if (!in || !kern::init::parse(in, d, err)) {
      error_ = "cannot read " + description + ": " + err;
      return;
    }
    sys_ = std::make_unique<kern::init::System>(d, build_dir() + "/bin");
    if (sys_->boot() < 0) {
      error_ = "the init stand-in could not boot";
      return;
    }
    serving_ = std::thread([this] { sys_->serve(""); });
    started_ = world_->driver().wait_state(nw::Driver::State::Started, Start_wait_ms);
    if (!started_) error_ = "the TEE did not start";
  }

  ~Tee_system() {
    if (serving_.joinable()) {
      sys_->stop();
      serving_.join();
    }
    sys_.reset();
    world_.reset();
  }

  bool started() const { return started_; }
  const std::string &error() const { return error_; }
  const std::string &device() const { return world_->config().device; }
  nw::Normal_world &world() { return *world_; }
  kern::init::System &init() { return *sys_; }
  const nwtest::Temp_dir &dir() const { return tmp_; }

  static constexpr int Start_wait_ms = 30000;

  // The build's signed TAs (nw/<root>/pqs/ta/*.ta) under `root`.
  static void install_signed_tas(const std::string &root) {
    namespace fs = std::filesystem;
    const fs::path tree = build_dir() + "/nw";
    std::error_code ec;
    if (!fs::is_directory(tree, ec)) return;
    fs::create_directories(root, ec);
    fs::copy(tree, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }

 private:
  nwtest::Temp_dir tmp_;
  std::unique_ptr<nw::Normal_world> world_;
  std::unique_ptr<kern::init::System> sys_;
  std::thread serving_;
  bool started_ = false;
  std::string error_;
};

// Runs the normal-world program bin/<args[0]> of the build as a process of
// its own with `args` (args[0] its name): its exit status (-1 when it did
// not end normally), its standard output in *printed.
inline int run_client(const std::vector<std::string> &args, std::string *printed) {
  const std::string prog = build_dir() + "/bin/" + args[0];
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) printed->append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace teetest
