// Test helpers for the hypervisor stand-in: a temporary directory, the
// stand-in over memory in a file of it (so that another process can write
// the normal world's tables), and the caller tool run as a process.
#pragma once

#include <ftw.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hyp/hypervisor.h"
#include "process.h"

namespace hyp::test {

inline std::string module_path() { return build_dir() + "/hyp/memunmap.elf"; }

class Tmp_dir {
 public:
  Tmp_dir() {
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/hyp-test-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    path_ = mkdtemp(b.data()) ? b.data() : "";
  }
  ~Tmp_dir() {
    if (!path_.empty())
      nftw(path_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return ::remove(p); },
           8, FTW_DEPTH | FTW_PHYS);
  }
  Tmp_dir(const Tmp_dir &) = delete;
  Tmp_dir &operator=(const Tmp_dir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The normal world's DRAM in the tests: below the sanitizers' shadow
// (0x7fff8000) and away from the module (0x37c00000).
constexpr uint64_t Dram = 0x48000000;
constexpr uint64_t Dram_size = 0x400000;

inline std::string dram_spec(const Tmp_dir &d) {
  char b[64];
  snprintf(b, sizeof(b), "0x%llx:0x%llx:", static_cast<unsigned long long>(Dram),
           static_cast<unsigned long long>(Dram_size));
  return b + d.path() + "/dram";
}

// The stand-in in this process, with the built module loaded, over DRAM in
// a file, serving on a socket of the directory.
class Standin {
 public:
  explicit Standin(Config cfg = {}) {
    EXPECT_TRUE(parse_phys_region(dram_spec(dir_), &mem_, &err_)) << err_;
    cfg.memory.push_back(mem_);
    h_ = Hypervisor::create(std::move(cfg), &err_);
    EXPECT_TRUE(h_) << err_;
    if (!h_) return;
    loaded_ = h_->load(module_path(), &entry_result_, &err_);
    EXPECT_TRUE(loaded_) << err_;
    nw_ = Phys_view::open(mem_, &err_);
    EXPECT_TRUE(nw_) << err_;
    socket_ = dir_.path() + "/hyp.sock";
    EXPECT_TRUE(h_->serve(socket_, &err_)) << err_;
  }

  Hypervisor &hv() { return *h_; }
  int entry_result() const { return entry_result_; }
  const std::string &socket() const { return socket_; }
  std::string memory() const { return dram_spec(dir_); }
  const Tmp_dir &dir() const { return dir_; }

  // Writes `entries` into the normal world's DRAM at `at`; the request of
  // hypercall `id` with that table (x6 and x7 as given).
  template <typename Entry>
  Hvc_request table_call(uint32_t id, uint64_t at, const std::vector<Entry> &entries,
                         uint64_t x6 = 0, uint64_t x7 = 0) {
    uint64_t bytes = entries.size() * sizeof(Entry);
    void *dst = nw_->at(at, bytes);
    EXPECT_TRUE(dst);
    if (dst && bytes) memcpy(dst, entries.data(), bytes);
    uint64_t base = at & ~0xFFFull;
    uint64_t size = std::max<uint64_t>(((at + bytes + 0xFFF) & ~0xFFFull) - base, 0x1000);
    return Hvc_request{{id, entries.size(), at, base, bytes, size, x6, x7}};
  }

  // hyp_call with the stand-in's socket and memory; the answer it printed.
  Run call(const std::vector<std::string> &args) {
    std::vector<std::string> all{"--socket", socket_, "--memory", memory()};
    all.insert(all.end(), args.begin(), args.end());
    return run(program("hyp_call"), all);
  }
  bool logged(const std::string &line) const {
    for (const std::string &l : h_->log())
      if (l == line) return true;
    return false;
  }

 private:
  Tmp_dir dir_;
  Phys_region_spec mem_;
  std::string err_;
  std::unique_ptr<Hypervisor> h_;
  std::unique_ptr<Phys_view> nw_;
  std::string socket_;
  int entry_result_ = 0;
  bool loaded_ = false;
};

}  // namespace hyp::test
