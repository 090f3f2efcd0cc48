// A fake hypervisor API table for the module's unit tests: every call the
// module makes is recorded, log lines are kept, and chosen calls fail.
// Tables live in pages of the test's own memory, mapped identity.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memunmap.h"
#include "memunmap_hvc.h"

namespace memunmap_test {

// One recorded call. Arguments a slot does not have stay 0, so comparing all four fields works for
// every kind of call. For "unmap", "plus", "add" and "remove", `a` is the address and `b` the
// size.
struct Call {
  std::string fn;  // "unmap" (slot 24), "plus" (40), "add" (26), "remove" (27), "el1", "el2", "vm"
  uint64_t a = 0, b = 0, c = 0, d = 0;
  bool operator==(const Call &o) const {
    return fn == o.fn && a == o.a && b == o.b && c == o.c && d == o.d;
  }
};

// Lets the test framework print a call when a comparison fails. The stream is put back to decimal
// because std::hex would otherwise stick to later numbers.
inline std::ostream &operator<<(std::ostream &os, const Call &c) {
  return os << c.fn << "(0x" << std::hex << c.a << ", 0x" << c.b << ", 0x" << c.c << ", 0x" << c.d
            << ")" << std::dec;
}

// A failure: the call of `fn` whose first address argument is `addr`
// (any, when `any_addr`) answers `error`.
struct Fail_rule {
  // Matched against Call::fn, so it must be one of the names that reach answer_for: "unmap",
  // "plus", "add" or "remove". The dumps and registrations do not consult the rules.
  std::string fn;
  uint64_t addr = 0;
  int error = -5;
  bool any_addr = false;
};

// Constructing one makes it the current fake and destroying it leaves none, so only one may be
// alive at a time. A test sets `fails` and the answers first, then calls the module and reads back
// `calls` and `log`.
struct Fake_api {
  std::vector<Call> calls;
  std::vector<std::string> log;
  std::vector<Fail_rule> fails;
  uint32_t client_id = 7;
  uint32_t register_answer = 0;
  // What the module registered.
  int registrations = 0;
  uint32_t reg_client = 0, reg_owner = 0;
  oem_hvc_handler handler = nullptr;
  int sm_registrations = 0;
  svc_type_t sm_class = 99;
  std::string sm_name;

  // Slots that the constructor does not fill stay 0.
  std::array<uintptr_t, VQ_API_IDX_MAX> table{};

  Fake_api();
  ~Fake_api();

  // The first matching rule wins, and without a match the call succeeds with 0. The slots record a
  // call before asking, so failed calls appear in `calls` too.
  int answer_for(const char *fn, uint64_t addr) const {
    for (const Fail_rule &r : fails)
      if (r.fn == fn && (r.any_addr || r.addr == addr)) return r.error;
    return 0;
  }
  // The calls of the walk: what the module asked of the translation tables,
  // without the table's own mapping.
  std::vector<Call> unmaps() const {
    std::vector<Call> out;
    // Until an "add" is seen, these values match no ordinary removal.
    uint64_t table = ~0ull, table_size = 0;
    for (const Call &c : calls) {
      // The mapping is the identity, so the table's removal carries the same address and size as
      // its "add". From add(t, 4096), unmap(p, n), remove(p, n), remove(t, 4096) only the middle
      // two are returned.
      if (c.fn == "add") table = c.a, table_size = c.b;
      bool table_removal = c.fn == "remove" && c.a == table && c.b == table_size;
      if (c.fn == "unmap" || c.fn == "plus" || (c.fn == "remove" && !table_removal))
        out.push_back(c);
    }
    return out;
  }
  // The whole line must match; fake_printf has already taken off one trailing newline.
  bool logged(const std::string &line) const {
    for (const std::string &l : log)
      if (l == line) return true;
    return false;
  }
};

// The slots are plain functions without a context argument, so they reach the test's object
// through this pointer. Being a static of an inline function, it is one pointer for all test
// sources. Calling a slot while no Fake_api is alive dereferences null.
inline Fake_api *&fake() {
  static Fake_api *f = nullptr;
  return f;
}

// --- The slots ---------------------------------------------------------------

inline uint32_t fake_sm_register(svc_type_t cls, const char *name) {
  fake()->sm_registrations++;
  fake()->sm_class = cls;
  fake()->sm_name = name;
  return fake()->client_id;
}
inline uint32_t fake_eh_hvc_register(uint32_t id, uint32_t owner, oem_hvc_handler h) {
  fake()->registrations++;
  fake()->reg_client = id;
  fake()->reg_owner = owner;
  fake()->handler = h;
  return fake()->register_answer;
}
inline int fake_printf(const char *fmt, ...) {
  // Longer lines are cut to 1023 characters in the log, while the return value still tells the
  // full length.
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  std::string s(line);
  // Only one newline is removed, so expected lines can be written the same whether or not the
  // module ends them with one.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  fake()->log.push_back(s);
  return n;
}
inline void fake_dump_el2() { fake()->calls.push_back({"el2"}); }
inline void fake_dump_el1() { fake()->calls.push_back({"el1"}); }
inline int fake_dump_vm(uint32_t a, uint32_t vm) {
  fake()->calls.push_back({"vm", a, vm});
  return 0;
}
inline int fake_unmap(uint64_t ipa, size_t size) {
  fake()->calls.push_back({"unmap", ipa, size});
  return fake()->answer_for("unmap", ipa);
}
inline int fake_unmap_plus(uint32_t a, uint32_t vm, uint64_t ipa, size_t size) {
  // Address and size are moved to the front, ahead of the two leading arguments, to keep `a` and
  // `b` the same as for the other calls.
  fake()->calls.push_back({"plus", ipa, size, a, vm});
  return fake()->answer_for("plus", ipa);
}
inline int fake_add(uint64_t pa, uint64_t *va, size_t size, uint64_t attr) {
  // The requested `*va` is recorded but never changed. As the module asks for va = base, its reads
  // then go straight to the test's own pages.
  fake()->calls.push_back({"add", pa, size, *va, attr});
  return fake()->answer_for("add", pa);
}
inline int fake_remove(uint64_t va, size_t size) {
  fake()->calls.push_back({"remove", va, size});
  return fake()->answer_for("remove", va);
}

inline Fake_api::Fake_api() {
  fake() = this;
  // Stores each function's address as an integer, the form in which the module reads its slots.
  auto put = [&](vq_api_idx i, auto fn) { table[i] = reinterpret_cast<uintptr_t>(fn); };
  put(VQ_API_SM_REGISTER, &fake_sm_register);
  put(VQ_API_EH_HVC_REGISTER, &fake_eh_hvc_register);
  put(VQ_API_HKP_PRINTF, &fake_printf);
  put(VQ_API_DUMP_EL2_MAP_TBL, &fake_dump_el2);
  put(VQ_API_DUMP_EL1_MAP_TBL, &fake_dump_el1);
  put(VQ_API_VMMAP_UNMAP_REGION, &fake_unmap);
  put(VQ_API_MMAP_ADD_DYNAMIC_REGION, &fake_add);
  put(VQ_API_MMAP_REMOVE_DYNAMIC_REGION, &fake_remove);
  put(VQ_API_DUMP_VM_TBL, &fake_dump_vm);
  put(VQ_API_VMMAP_UNMAP_REGION_PLUS, &fake_unmap_plus);
}
inline Fake_api::~Fake_api() { fake() = nullptr; }

// --- Normal-world memory for tables ----------------------------------------------

// `pages` pages of the test's memory; those from `no_access_from` on have
// no access, so that a read there faults.
class Pages {
 public:
  explicit Pages(size_t pages, size_t no_access_from = SIZE_MAX) : size_(pages * 4096) {
    mem_ = static_cast<char *>(
        mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // With 3 pages and no_access_from = 1, bytes 4096 to 12287 lose access. The default SIZE_MAX
    // is never below the page count, so everything stays readable.
    if (no_access_from < pages)
      mprotect(mem_ + no_access_from * 4096, size_ - no_access_from * 4096, PROT_NONE);
  }
  ~Pages() { munmap(mem_, size_); }
  // The object owns the mapping; a copy would unmap the same pages a second time.
  Pages(const Pages &) = delete;
  Pages &operator=(const Pages &) = delete;
  char *at(size_t off) const { return mem_ + off; }
  uint64_t addr(size_t off = 0) const { return reinterpret_cast<uintptr_t>(mem_) + off; }

 private:
  size_t size_;
  char *mem_;
};

inline reserved_t block(uint64_t start, uint64_t size, const char *name, uint32_t mapping = 0) {
  // Zeroing first ends a short name with NULs. A name that fills the whole field is copied without
  // one, which the module has to cope with.
  reserved_t r{};
  r.start = start;
  r.size = size;
  r.mapping = mapping;
  memcpy(r.name, name, std::min(strlen(name), sizeof(r.name)));
  return r;
}

inline unmap_region region(uint32_t n, uint64_t start, uint64_t end, uint32_t enable = 1) {
  // The initializer follows the struct's field order, not the parameter order. The third parameter
  // is an end address, where `block` takes a size.
  return unmap_region{n, enable, start, end};
}

// The module, entered through its manifest's entry with the fake table.
class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    // This entry also registers the handler that `hvc` calls. Clearing afterwards leaves only what
    // the test's own requests cause.
    ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
    api.calls.clear();
    api.log.clear();
  }

  hvc_retval_t hvc(uint64_t x0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0,
                   uint64_t x4 = 0, uint64_t x5 = 0, uint64_t x6 = 0, uint64_t x7 = 0) {
    // Goes through the registered pointer instead of naming mblock_hvc, so the registration is
    // exercised as well.
    return api.handler(x0, x1, x2, x3, x4, x5, x6, x7);
  }

  // Writes `entries` at the start of fresh pages and issues `id` with them.
  template <typename Entry>
  hvc_retval_t call(uint32_t id, const std::vector<Entry> &entries, uint64_t x6 = 0,
                    uint64_t x7 = 0) {
    uint64_t bytes = entries.size() * sizeof(Entry);
    // The added page keeps an empty table at a real address, since a mapping of 0 bytes would
    // fail. Exactly 4096 bytes of entries get two pages.
    tables_.emplace_back(std::make_unique<Pages>(bytes / 4096 + 1));
    Pages &p = *tables_.back();
    if (bytes) memcpy(p.at(0), entries.data(), bytes);
    memunmap_table_pages pg{};
    EXPECT_TRUE(memunmap_pages_of(p.addr(), bytes, &pg));
    // x3 and x5 carry the page range, x4 the length in bytes; x6 and x7 mean different things for
    // unmap requests and queries.
    return hvc(id, entries.size(), p.addr(), pg.base, bytes, pg.size, x6, x7);
  }
  hvc_retval_t unmap_mblock(const std::vector<reserved_t> &e, uint64_t dumps = 0) {
    return call(MEMUNMAP_HVC_UNMAP_MBLOCK, e, dumps);
  }
  hvc_retval_t unmap_emi(const std::vector<unmap_region> &e, uint64_t dumps = 0) {
    return call(MEMUNMAP_HVC_UNMAP_EMI_MPU, e, dumps);
  }
  hvc_retval_t query_mblock(const std::vector<reserved_t> &e, uint64_t addr) {
    return call(MEMUNMAP_HVC_IS_ADDR_IN_REGION, e, addr, MEMUNMAP_QUERY_MBLOCK);
  }
  hvc_retval_t query_emi(const std::vector<unmap_region> &e, uint64_t addr) {
    return call(MEMUNMAP_HVC_IS_ADDR_IN_REGION, e, addr, MEMUNMAP_QUERY_EMI_MPU);
  }
  // The address of the last table written.
  uint64_t last_table() const { return tables_.back()->addr(); }

  Fake_api api;

 private:
  // Tables stay mapped until the test ends, so last_table() remains valid and a later table cannot
  // land on an earlier one's address.
  std::vector<std::unique_ptr<Pages>> tables_;
};

// A std::array can be compared and printed by the test framework, which the plain result struct
// does not offer here.
inline std::array<intptr_t, 4> x(const hvc_retval_t &r) { return {r.x[0], r.x[1], r.x[2], r.x[3]}; }
using Answer = std::array<intptr_t, 4>;

}  // namespace memunmap_test
