// Test fixtures of the normal-world stand-in: a temporary directory per
// test, a configuration that puts everything in it, files, and the
// processes a process started.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kern/task.h"
#include "nw/config.h"

namespace nwtest {

class Temp_dir {
 public:
  Temp_dir() {
    char tmpl[] = "/tmp/nwtest.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline nw::Config config_in(const Temp_dir &dir) {
  nw::Config c;
  c.root = dir / "root";
  c.rpmb_file = dir / "rpmb.img";
  c.device = dir / "tee.sock";
  return c;
}

// The processes `pid` started (its threads' children).
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/children");
    for (pid_t c; in >> c;) out.push_back(c);
  }
  closedir(d);
  return out;
}

// The TA processes of the loader `loader`: its children but the runtime it
// keeps waiting for the next launch (named kern::Waiting_comm). A runtime
// prepared a moment ago may not carry that name yet: with `expect`, asks
// again (for at most about two seconds) until that many are left.
inline std::vector<pid_t> ta_processes(pid_t loader, size_t expect = SIZE_MAX) {
  for (int tries = 0;; ++tries) {
    std::vector<pid_t> out;
    for (pid_t c : children_of(loader)) {
      std::ifstream in("/proc/" + std::to_string(c) + "/comm");
      std::string comm;
      std::getline(in, comm);
      if (comm != kern::Waiting_comm) out.push_back(c);
    }
    if (expect == SIZE_MAX || out.size() == expect || tries == 1000) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace nwtest
