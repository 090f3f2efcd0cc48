// Faults and ranges as the stand-in's configuration writes them.
#include <cerrno>
#include <cstdlib>

#include "hyp/hypervisor.h"

namespace hyp {
namespace {

// Serves both directions: api_name() looks up by function, parse_fault() by name. A function
// without a row cannot be given a fault.
const struct {
  Api fn;
  const char *name;
} Api_names[] = {
    {Api::vq_sm_register, "vq_sm_register"},
    {Api::vq_eh_hvc_register, "vq_eh_hvc_register"},
    {Api::vq_dump_el2_map_tbl, "vq_dump_el2_map_tbl"},
    {Api::vq_dump_el1_map_tbl, "vq_dump_el1_map_tbl"},
    {Api::vq_vmmap_unmap_region, "vq_vmmap_unmap_region"},
    {Api::vq_mmap_add_dynamic_region, "vq_mmap_add_dynamic_region"},
    {Api::vq_mmap_remove_dynamic_region, "vq_mmap_remove_dynamic_region"},
    {Api::vq_dump_vm_tbl, "vq_dump_vm_tbl"},
    {Api::vq_vmmap_unmap_region_plus, "vq_vmmap_unmap_region_plus"},
};

// A leading minus is refused because strtoull would wrap it to a huge value. Base 0 takes hex and
// octal, so "010" is 8; trailing text and overflow fail.
bool number(const std::string &s, uint64_t *out) {
  if (s.empty() || s[0] == '-') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (errno || *end) return false;
  *out = v;
  return true;
}

bool signed_number(const std::string &s, int *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(s.c_str(), &end, 0);
  // Zero is refused because fault_for() answers 0 for "no fault"; "-22" is accepted, "5000" is
  // not.
  if (errno || *end || v < -4095 || v > 4095 || v == 0) return false;
  *out = int(v);
  return true;
}

}  // namespace

const char *api_name(Api fn) {
  for (auto &a : Api_names)
    if (a.fn == fn) return a.name;
  return "?";
}

// The output is written only on success. "0x1000-0x3000" gives [0x1000, 0x3000); an empty range
// such as "5-5" is refused.
bool parse_range(const std::string &text, Range *out, std::string *error) {
  size_t dash = text.find('-');
  Range r{};
  if (dash == std::string::npos || !number(text.substr(0, dash), &r.lo) ||
      !number(text.substr(dash + 1), &r.hi) || r.hi <= r.lo) {
    *error = "range \"" + text + "\": expected LO-HI with LO < HI";
    return false;
  }
  *out = r;
  return true;
}

bool parse_fault(const std::string &text, Fault *out, std::string *error) {
  std::vector<std::string> parts;
  // At least one part always results, so parts[0] exists even for empty text.
  // "vq_dump_vm_tbl:call=2:error=-5" gives three parts; a doubled colon gives an empty one, which
  // is refused below.
  for (size_t at = 0;;) {
    size_t c = text.find(':', at);
    parts.push_back(text.substr(at, c == std::string::npos ? c : c - at));
    if (c == std::string::npos) break;
    at = c + 1;
  }
  Fault f{};
  bool known = false;
  for (auto &a : Api_names)
    if (parts[0] == a.name) f.fn = a.fn, known = true;
  if (!known) {
    *error = "fault \"" + text + "\": no API function \"" + parts[0] + "\"";
    return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string &p = parts[i];
    Range r;
    bool ok = false;
    // Call 0 matches every call, and an upper bound of 0 matches every address, as fault_for()
    // reads them. Of repeated parts the last counts.
    if (p.rfind("call=", 0) == 0) {
      ok = number(p.substr(5), &f.call);
    } else if (p.rfind("range=", 0) == 0) {
      ok = parse_range(p.substr(6), &r, error);
      f.lo = r.lo, f.hi = r.hi;
    } else if (p.rfind("error=", 0) == 0) {
      ok = signed_number(p.substr(6), &f.error);
    }
    // This message replaces the one parse_range() left, so the whole fault text is named.
    if (!ok) {
      *error = "fault \"" + text + "\": bad part \"" + p + "\"";
      return false;
    }
  }
  *out = f;
  return true;
}

}  // namespace hyp
