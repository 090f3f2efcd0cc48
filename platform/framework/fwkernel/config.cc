// etc/framework.cfg: one statement per line, '#' starts a comment, words
// split at blanks, "double quotes" keep blanks in one word. Each keyword is
// a row of Kernel::config_keys:
//
//   program NAME PATH [ARGS...]   started in the order given (PATH relative
//                                 to the directory of the programs)
//   region NAME KIND PA SIZE      KIND: normal (the normal world's DRAM,
//                                 shared with its client), secure, chunk,
//                                 device
//   version "TEXT"                the version text (family 6 op 1)
//   rtc YEAR MON DAY HOUR MIN SEC the real-time clock at start
//   cellinfo SIZE                 the cell-info buffer, in the chunk carve-out
//   area NAME SIZE                a named shared-memory area
//   heap_min SIZE                 the least heap any program gets
//   switch NAME VALUE             a kernel switch's start value
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kernel.h"

namespace fwk::kern {

bool parse_u64(const std::string &s, uint64_t *v) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long x = strtoull(s.c_str(), &end, 0);
  if (errno || *end || s[0] == '-') return false;
  *v = x;
  return true;
}

std::string uuid_text(const uuid_t &u) {
  char b[40];
  snprintf(b, sizeof b, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.time_low, u.time_mid,
           u.time_hi_and_version, u.clock_seq_and_node[0], u.clock_seq_and_node[1], u.clock_seq_and_node[2],
           u.clock_seq_and_node[3], u.clock_seq_and_node[4], u.clock_seq_and_node[5], u.clock_seq_and_node[6],
           u.clock_seq_and_node[7]);
  return b;
}

namespace {

std::vector<std::string> words(const std::string &line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isspace((unsigned char)line[i])) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string cur;
    if (line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') cur += line[i++];
      ++i;
    } else {
      while (i < line.size() && !isspace((unsigned char)line[i])) cur += line[i++];
    }
    w.push_back(cur);
  }
  return w;
}

bool need(const std::vector<std::string> &a, size_t n, std::string *err) {
  if (a.size() >= n) return true;
  *err = "too few words";
  return false;
}

}  // namespace

void register_config(Kernel &k) {
  k.config_keys["program"] = [&k](const std::vector<std::string> &a, std::string *err) {
    if (!need(a, 3, err)) return false;
    if (k.program_named(a[1])) {
      *err = "program " + a[1] + " twice";
      return false;
    }
    auto p = std::make_unique<Program>();
    p->id = int(k.programs.size()) + 1;
    p->name = a[1];
    p->path = a[2][0] == '/' ? a[2] : k.bin_dir + "/" + a[2];
    p->args.assign(a.begin() + 3, a.end());
    k.programs.push_back(std::move(p));
    return true;
  };
  k.config_keys["region"] = [&k](const std::vector<std::string> &a, std::string *err) {
    if (!need(a, 5, err)) return false;
    static const std::map<std::string, Region_kind> kinds = {{"normal", Region_kind::Normal},
                                                             {"secure", Region_kind::Secure},
                                                             {"chunk", Region_kind::Chunk},
                                                             {"device", Region_kind::Device}};
    auto kind = kinds.find(a[2]);
    uint64_t pa, size;
    if (kind == kinds.end() || !parse_u64(a[3], &pa) || !parse_u64(a[4], &size)) {
      *err = "region NAME normal|secure|chunk|device PA SIZE";
      return false;
    }
    return k.add_region(a[1], kind->second, pa, size, err);
  };
  k.config_keys["version"] = [&k](const std::vector<std::string> &a, std::string *err) {
    if (!need(a, 2, err)) return false;
    k.cfg.version = a[1].substr(0, Version_max - 1);
    return true;
  };
  k.config_keys["rtc"] = [&k](const std::vector<std::string> &a, std::string *err) {
    if (!need(a, 7, err)) return false;
    tm t{};
    uint64_t v[6];
    for (int i = 0; i < 6; ++i)
      if (!parse_u64(a[size_t(i) + 1], &v[i])) {
        *err = "rtc YEAR MON DAY HOUR MIN SEC";
        return false;
      }
    t.tm_year = int(v[0]) - 1900;
    t.tm_mon = int(v[1]) - 1;
    t.tm_mday = int(v[2]);
    t.tm_hour = int(v[3]);
    t.tm_min = int(v[4]);
    t.tm_sec = int(v[5]);
    k.cfg.rtc_base = int64_t(timegm(&t));
    return true;
  };
  auto size_key = [](uint64_t *dst) {
    return [dst](const std::vector<std::string> &a, std::string *err) {
      if (!need(a, 2, err)) return false;
      if (!parse_u64(a[1], dst)) {
        *err = "a size";
        return false;
      }
      return true;
    };
  };
  k.config_keys["cellinfo"] = size_key(&k.cfg.cellinfo_size);
  k.config_keys["heap_min"] = size_key(&k.cfg.heap_min);
  k.config_keys["area"] = [&k](const std::vector<std::string> &a, std::string *err) {
    uint64_t size;
    if (!need(a, 3, err)) return false;
    if (a[1].empty() || a[1].size() > 15 || !parse_u64(a[2], &size) || size == 0) {
      *err = "area NAME(at most 15 characters) SIZE";
      return false;
    }
    k.cfg.areas.push_back({a[1], size});
    return true;
  };
  k.config_keys["switch"] = [&k](const std::vector<std::string> &a, std::string *err) {
    uint64_t v;
    if (!need(a, 3, err) || !parse_u64(a[2], &v)) {
      *err = "switch NAME VALUE";
      return false;
    }
    k.switches[a[1]] = v;
    return true;
  };
}

bool Kernel::load_config(const std::string &path, std::string *err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    auto it = config_keys.find(w[0]);
    std::string e;
    if (it == config_keys.end()) e = "unknown keyword " + w[0];
    else if (it->second(w, &e)) continue;
    *err = path + ":" + std::to_string(n) + ": " + e;
    return false;
  }
  return true;
}

}  // namespace fwk::kern
