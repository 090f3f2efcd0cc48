// hyp_call: issues the unmap module's hypercalls as the normal world does,
// writing the table into physical memory first.
//
//   hyp_call --socket <path> [--memory <PA:SIZE:PATH|PA:SIZE:fd:N>] [--map BASE:SIZE] CALL
//   CALL:  mblock [--dump F] AT START:SIZE:MAPPING:NAME...       0x84000001
//          emi [--dump F] AT REGION:ENABLE:START:END...          0x84000003
//          query-mblock AT ADDR START:SIZE:MAPPING:NAME...       0x84000002, x7 = 0
//          query-emi AT ADDR REGION:ENABLE:START:END...          0x84000002, x7 = 1
//          raw X0 [X1 ... X7]
//
// The table goes to physical address AT; x3 and x5 name the pages holding
// it (--map names others). Prints the answer as "answer {x0, x1, x2, x3}",
// each in hex, negative values signed; exits 0 when the call was answered.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hyp/hvc.h"
#include "hyp/phys_mem.h"
#include "memunmap_hvc.h"

namespace {

[[noreturn]] void usage(const std::string &why = "") {
  if (!why.empty()) fprintf(stderr, "hyp_call: %s\n", why.c_str());
  fprintf(stderr,
          "usage: hyp_call --socket <path> [--memory <PA:SIZE:PATH|PA:SIZE:fd:N>] [--map BASE:SIZE]\n"
          "                mblock [--dump F] AT START:SIZE:MAPPING:NAME...\n"
          "              | emi [--dump F] AT REGION:ENABLE:START:END...\n"
          "              | query-mblock AT ADDR START:SIZE:MAPPING:NAME...\n"
          "              | query-emi AT ADDR REGION:ENABLE:START:END...\n"
          "              | raw X0 [X1 ... X7]\n");
  exit(2);
}

uint64_t num(const std::string &s) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (s.empty() || errno || *end) usage("\"" + s + "\" is not a number");
  return v;
}

// The first n fields split at ':', the rest (which may hold ':') as the last.
std::vector<std::string> fields(const std::string &s, size_t n) {
  std::vector<std::string> out;
  size_t at = 0;
  while (out.size() + 1 < n) {
    size_t c = s.find(':', at);
    if (c == std::string::npos) usage("\"" + s + "\" has too few fields");
    out.push_back(s.substr(at, c - at));
    at = c + 1;
  }
  out.push_back(s.substr(at));
  return out;
}

reserved_t parse_block(const std::string &s) {
  std::vector<std::string> f = fields(s, 4);
  reserved_t r{};
  r.start = num(f[0]);
  r.size = num(f[1]);
  r.mapping = uint32_t(num(f[2]));
  if (f[3].size() > sizeof(r.name)) usage("name longer than 128 bytes");
  memcpy(r.name, f[3].data(), f[3].size());
  return r;
}

unmap_region parse_region(const std::string &s) {
  std::vector<std::string> f = fields(s, 4);
  return unmap_region{uint32_t(num(f[0])), uint32_t(num(f[1])), num(f[2]), num(f[3])};
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket, memory, map;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
    std::string a = argv[i];
    if (a == "--socket") socket = argv[i + 1];
    else if (a == "--memory") memory = argv[i + 1];
    else if (a == "--map") map = argv[i + 1];
    else usage("unknown option " + a);
  }
  if (socket.empty() || i >= argc) usage();
  std::string call = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);

  hyp::Hvc_request req{};
  if (call == "raw") {
    if (args.empty() || args.size() > 8) usage();
    for (size_t k = 0; k < args.size(); ++k) req.x[k] = num(args[k]);
  } else {
    bool query = call.rfind("query-", 0) == 0;
    bool emi = call == "emi" || call == "query-emi";
    if (!query && call != "mblock" && call != "emi") usage("unknown call " + call);
    uint64_t dump = 0;
    if (!query && args.size() >= 2 && args[0] == "--dump") {
      dump = num(args[1]);
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() < (query ? 2u : 1u)) usage();
    uint64_t at = num(args[0]);
    uint64_t addr = query ? num(args[1]) : 0;
    std::vector<uint8_t> table;
    for (size_t k = query ? 2 : 1; k < args.size(); ++k) {
      if (emi) {
        unmap_region r = parse_region(args[k]);
        table.insert(table.end(), reinterpret_cast<uint8_t *>(&r),
                     reinterpret_cast<uint8_t *>(&r) + sizeof(r));
      } else {
        reserved_t r = parse_block(args[k]);
        table.insert(table.end(), reinterpret_cast<uint8_t *>(&r),
                     reinterpret_cast<uint8_t *>(&r) + sizeof(r));
      }
    }
    // (1) The table into the normal world's memory.
    std::string err;
    hyp::Phys_region_spec spec;
    if (memory.empty() || !hyp::parse_phys_region(memory, &spec, &err)) usage(err);
    std::unique_ptr<hyp::Phys_view> view = hyp::Phys_view::open(spec, &err);
    void *dst = view ? view->at(at, table.size()) : nullptr;
    if (!dst) {
      fprintf(stderr, "hyp_call: %s\n", err.empty() ? "table outside the memory" : err.c_str());
      return 1;
    }
    if (!table.empty()) memcpy(dst, table.data(), table.size());
    // (2) The registers.
    memunmap_table_pages pages{};
    if (!memunmap_pages_of(at, table.size(), &pages)) usage("table wraps");
    if (!map.empty()) {
      std::vector<std::string> f = fields(map, 2);
      pages = {num(f[0]), num(f[1])};
    }
    uint64_t entries = table.size() / (emi ? sizeof(unmap_region) : sizeof(reserved_t));
    uint32_t id = query ? MEMUNMAP_HVC_IS_ADDR_IN_REGION
                        : emi ? MEMUNMAP_HVC_UNMAP_EMI_MPU : MEMUNMAP_HVC_UNMAP_MBLOCK;
    req = {{id, entries, at, pages.base, table.size(), pages.size, query ? addr : dump,
            query ? uint64_t(emi) : 0}};
  }

  // (3) The hypercall.
  hyp::Hvc_answer a{};
  std::string err;
  if (hyp::hvc_call(socket, req, &a, &err) != 0) {
    fprintf(stderr, "hyp_call: %s\n", err.c_str());
    return 1;
  }
  printf("answer %s\n", hyp::answer_text(a).c_str());
  return 0;
}
