#include "nw/boot_values_file.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace nw {

namespace {

bool parse_hex(const std::string &s, std::vector<uint8_t> &out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    char *end = nullptr;
    std::string byte = s.substr(i, 2);
    unsigned long v = strtoul(byte.c_str(), &end, 16);
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(byte[0]))) return false;
    out.push_back(uint8_t(v));
  }
  return true;
}

std::string to_hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

bool read_boot_values(const std::string &path, Boot_values &v, std::string &err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot open " + path;
    return false;
  }
  Boot_values out = v;
  std::string line;
  for (unsigned no = 1; std::getline(in, line); ++no) {
    if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
    std::istringstream words(line);
    std::string key, value, extra;
    if (!(words >> key)) continue;
    auto bad = [&](const std::string &why) {
      err = path + ":" + std::to_string(no) + ": " + why;
      return false;
    };
    if (!(words >> value) || (words >> extra)) return bad("expected: <name> <value>");
    std::vector<uint8_t> bytes;
    if (key == "chip_id") {
      char *end = nullptr;
      unsigned long long id = strtoull(value.c_str(), &end, 0);
      if (*end != '\0' || id > 0xFFFFFFFFull) return bad("bad chip id " + value);
      out.chip_id = uint32_t(id);
      continue;
    }
    if (!parse_hex(value, bytes)) return bad("bad hex digits for " + key);
    if (key == "rpmb_key") {
      if (bytes.size() != 32) return bad("the RPMB key has 32 bytes");
      std::copy(bytes.begin(), bytes.end(), out.rpmb_key.begin());
    } else if (key == "device_secret") {
      if (bytes.empty() || bytes.size() > 16) return bad("the device secret has 1 to 16 bytes");
      out.device_secret = bytes;
    } else if (key == "hardware_id") {
      if (bytes.size() > 32) return bad("the hardware id has at most 32 bytes");
      out.hardware_id = bytes;
    } else if (key == "psn") {
      if (bytes.size() > 20) return bad("the PSN has at most 20 bytes");
      out.psn = bytes;
    } else {
      return bad("unknown value " + key);
    }
  }
  v = out;
  return true;
}

bool write_boot_values(const std::string &path, const Boot_values &v) {
  std::ofstream out(path, std::ios::trunc);
  out << "# Boot values of the secure monitor for a running TEE.\n"
      << "rpmb_key " << to_hex(v.rpmb_key.data(), v.rpmb_key.size()) << "\n"
      << "device_secret " << to_hex(v.device_secret.data(), v.device_secret.size()) << "\n"
      << "hardware_id " << to_hex(v.hardware_id.data(), v.hardware_id.size()) << "\n"
      << "psn " << to_hex(v.psn.data(), v.psn.size()) << "\n"
      << "chip_id 0x" << std::hex << v.chip_id << "\n";
  out.close();
  return bool(out);
}

bool random_boot_values(Boot_values &v) {
  v = Boot_values::defaults();
  v.device_secret.assign(16, 0);
  auto fill = [](uint8_t *p, size_t n) { return getrandom(p, n, 0) == ssize_t(n); };
  return fill(v.device_secret.data(), v.device_secret.size()) &&
         fill(v.rpmb_key.data(), v.rpmb_key.size());
}

}  // namespace nw
