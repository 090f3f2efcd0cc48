// Test fixtures of the normal-world stand-in: a temporary directory per
// test, and a configuration that puts everything in it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
