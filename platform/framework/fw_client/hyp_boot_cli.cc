// fw_client --dir DIR hyp-boot [--socket PATH] [--dump F]
//
// Reads the board's reserved memory from the framework kernel in DIR and
// issues the normal world's start-up hypercalls on the hypervisor beside it
// (DIR/hyp unless --socket names another): 0x84000001 with the reserved
// blocks, 0x84000002 for an address inside the first, 0x84000003 with the
// protection regions. Prints the blocks and each answer; exits 0 when all
// three were answered.
#include "hyp_boot_cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fw_hyp_boot.h"

int hyp_boot_command(const std::string &dir, int argc, char **argv) {
  std::string socket = dir + "/hyp";
  uint64_t dump = 0;
  for (int i = 0; i < argc; i += 2) {
    char *end = nullptr;
    if (i + 1 < argc && !strcmp(argv[i], "--socket")) {
      socket = argv[i + 1];
    } else if (i + 1 < argc && !strcmp(argv[i], "--dump")) {
      errno = 0;
      dump = strtoull(argv[i + 1], &end, 0);
      if (errno || *end) argc = -1;
    } else {
      argc = -1;
    }
  }
  if (argc < 0) {
    fprintf(stderr, "usage: fw_client --dir DIR hyp-boot [--socket PATH] [--dump F]\n");
    return 2;
  }
  std::string err;
  std::vector<fwc::Reserved_block> blocks;
  auto nw = fwc::Nw::open(dir);
  if (!nw || !fwc::read_reserved_memory(dir, &blocks, &err)) {
    fprintf(stderr, "fw_client: %s\n", nw ? err.c_str() : ("no framework kernel in " + dir).c_str());
    return 1;
  }
  printf("fw_client: the board's reserved memory, %zu block(s):\n", blocks.size());
  for (const fwc::Reserved_block &b : blocks)
    printf("fw_client:   %-24s 0x%llx 0x%llx%s\n", b.name.c_str(), static_cast<unsigned long long>(b.pa),
           static_cast<unsigned long long>(b.size), b.mapping ? " (stays mapped)" : "");
  fwc::Hyp_boot boot;
  if (!fwc::hyp_boot(*nw, socket, blocks, dump, &boot, &err)) {
    fprintf(stderr, "fw_client: %s\n", err.c_str());
    return 1;
  }
  auto show = [](const char *what, const fwc::Hyp_call &c) {
    printf("fw_client: 0x%llx %s: answer %s\n", static_cast<unsigned long long>(c.req.x[0]), what,
           hyp::answer_text(c.answer).c_str());
  };
  char query[96];
  snprintf(query, sizeof query, "is 0x%llx in a reserved block",
           static_cast<unsigned long long>(boot.query.req.x[6]));
  show("unmap the reserved blocks", boot.mblock);
  show(query, boot.query);
  show("unmap the protection regions", boot.emi);
  return 0;
}
