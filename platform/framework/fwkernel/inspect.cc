// Control commands that show a kernel object as the kernel holds it, for the
// tests of the services that make them:
//
//   object HANDLE     "KIND SIZE", then one "PA LEN" line per physical run
//                     (KIND secure, shared, chunk_region or chunk_mem);
//                     "error: no such object"
#include <sstream>

#include "kernel.h"

namespace fwk::kern {

void register_inspect(Kernel &k) {
  k.ctl_cmds["object"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    uint64_t h;
    if (a.size() < 2 || !parse_u64(a[1], &h) || h > UINT32_MAX) return std::string("error: object HANDLE");
    std::lock_guard l(k.mu);
    auto it = k.mem.find(uint32_t(h));
    if (it == k.mem.end()) return std::string("error: no such object");
    static const char *const kinds[] = {"secure", "shared", "chunk_region", "chunk_mem"};
    const Mem_obj &o = it->second;
    std::ostringstream s;
    s << kinds[o.kind] << " 0x" << std::hex << o.size << '\n';
    for (const Run &r : o.runs) s << "0x" << r.pa << " 0x" << r.len << '\n';
    return s.str();
  };
}

}  // namespace fwk::kern
