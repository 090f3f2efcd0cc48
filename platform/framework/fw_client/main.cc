// fw_client: the normal-world client on the command line.
//
//   fw_client --dir DIR request PORT COMMAND PARAMTYPES [A0 B0 [A1 B1 ...]]
//
// Sends one request with value parameters (A, B of each) and prints the
// reply's parameters; kind-1 requests the service sends on the way
// (REE_SERVICE_CMD_ADD, REE_SERVICE_CMD_MUL) are answered.
//
//   fw_client --dir DIR hyp-boot [--socket PATH] [--dump F]
//
// The normal world's start on the hypervisor (hyp_boot_cli.cc).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fw_client.h"
#include "fwk/sys.h"
#include "hyp_boot_cli.h"

int main(int argc, char **argv) {
  std::string dir;
  int i = 1;
  for (; i < argc; ++i) {
    if (!strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else break;
  }
  if (!dir.empty() && i < argc && !strcmp(argv[i], "hyp-boot"))
    return hyp_boot_command(dir, argc - i - 1, argv + i + 1);
  if (dir.empty() || i + 4 > argc || strcmp(argv[i], "request") != 0) {
    fprintf(stderr, "usage: fw_client --dir DIR request PORT COMMAND PARAMTYPES [A0 B0 ...]\n"
                    "       fw_client --dir DIR hyp-boot [--socket PATH] [--dump F]\n");
    return 2;
  }
  std::string port = argv[i + 1];
  uint32_t command = uint32_t(strtoul(argv[i + 2], nullptr, 0));
  uint32_t types = uint32_t(strtoul(argv[i + 3], nullptr, 0));
  vq_msg req = fwc::request(0, command, types);
  for (int k = i + 4, p = 0; k + 1 < argc && p < 4; k += 2, ++p) {
    req.params[p].value.a = uint32_t(strtoul(argv[k], nullptr, 0));
    req.params[p].value.b = uint32_t(strtoul(argv[k + 1], nullptr, 0));
  }
  auto nw = fwc::Nw::open(dir);
  if (!nw) {
    fprintf(stderr, "fw_client: no framework kernel in %s\n", dir.c_str());
    return 1;
  }
  auto ch = nw->connect(port);
  if (!ch || !ch->wait_ready(10000)) {
    fprintf(stderr, "fw_client: cannot connect to %s\n", port.c_str());
    return 1;
  }
  printf("fw_client: request command 0x%x paramTypes 0x%x to %s\n", command, types, port.c_str());
  vq_msg rep;
  int n = ch->call(req, &rep, 10000);
  if (n < 0) {
    fprintf(stderr, "fw_client: no reply (%d)\n", n);
    return 1;
  }
  printf("fw_client: reply command 0x%x (%d bytes), answered %u kind-1 request(s)\n", rep.command, n,
         ch->ree_answered);
  for (int p = 0; p < 4; ++p)
    if (vq_param_type(types, unsigned(p)))
      printf("fw_client:   param[%d] a=%u b=%u\n", p, rep.params[p].value.a, rep.params[p].value.b);
  return 0;
}
