// fw_client: the normal-world client on the command line.
//
//   fw_client --dir DIR request PORT COMMAND PARAMTYPES [A0 B0 [A1 B1 ...]]
//       Sends one request with value parameters (A, B of each) and prints the
//       reply's parameters; kind-1 requests the service sends on the way
//       (REE_SERVICE_CMD_ADD, REE_SERVICE_CMD_MUL) are answered.
//   fw_client --dir DIR ha-load CONTAINER NAME
//       Loads the hosted application NAME of the container file: a session
//       from "com.halvorn.velquin.srv.sys", the container registered with
//       "com.halvorn.velquin.srv.mem" and given chunk memory, CREATE, chunk
//       memory for its stack and heap, START on "com.halvorn.velquin.srv.DL".
//       Prints "ha HA session SESSION"; the HA runs on after the client ends.
//       Exit status 3 when the service refused to create it.
//   fw_client --dir DIR ha-unload HA SESSION
//       UNLOAD of the HA, then the session closed (which releases its memory).
//   fw_client --dir DIR hyp-boot [--socket PATH] [--dump F]
//       The normal world's start on the hypervisor (hyp_boot_cli.cc).
//   fw_client --dir DIR cmdq-demo
//       The command-queue driver: one secure task and one cancel on
//       "com.halvorn.velquin.cmdq" (cmdq_cli.cc).
//   fw_client --dir DIR echo-chm-tee [SIZE]
//       The echo service's chunk-memory test: a session and SIZE bytes of
//       chunk memory (4096 by default) from the memory service, then
//       TZCMD_ECHO_CHM_TEE_TEST, whose service asks this client to call the
//       test TA of the TEE. Prints the result (p2.a); status 0 when it is 0.
//
// A service's TEE-client requests are answered with the TEE client library
// on the device --tee-device PATH names (before the command), else on
// $WY_TEE_DEVICE, else on the library's default.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fw_client.h"
#include "echo_proto.h"
#include "fw_sysmem.h"
#include "fw_tee.h"
#include "fwk/sys.h"
#include "cmdq_cli.h"
#include "hyp_boot_cli.h"

namespace {

uint32_t number(const char *s) { return uint32_t(strtoul(s, nullptr, 0)); }

// Answers the TEE-client requests of every channel of this run.
std::unique_ptr<fwc::Tee_proxy> tee;

std::unique_ptr<fwc::Channel> connect(fwc::Nw &nw, const std::string &port) {
  auto ch = nw.connect(port);
  if (!ch || !ch->wait_ready(10000)) {
    fprintf(stderr, "fw_client: cannot connect to %s\n", port.c_str());
    return nullptr;
  }
  ch->tee = tee.get();
  return ch;
}

int request(fwc::Nw &nw, int argc, char **argv, int i) {
  std::string port = argv[i + 1];
  uint32_t command = number(argv[i + 2]);
  uint32_t types = number(argv[i + 3]);
  vq_msg req = fwc::request(0, command, types);
  for (int k = i + 4, p = 0; k + 1 < argc && p < 4; k += 2, ++p) {
    req.params[p].value.a = number(argv[k]);
    req.params[p].value.b = number(argv[k + 1]);
  }
  auto ch = connect(nw, port);
  if (!ch) return 1;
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

int ha_load(fwc::Nw &nw, const std::string &path, const std::string &name) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) {
    fprintf(stderr, "fw_client: cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> container;
  uint8_t buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) container.insert(container.end(), buf, buf + n);
  fclose(f);
  auto mem = fwc::Sysmem::open(nw);
  if (!mem) {
    fprintf(stderr, "fw_client: no session from %s\n", SYSMEM_SYS_PORT);
    return 1;
  }
  fwc::Pa_arena dram = fwc::dram_arena(nw), chunk = fwc::chunk_arena();
  fwc::Loader dl(nw, *mem, dram, chunk);
  if (!dl.connect()) {
    fprintf(stderr, "fw_client: cannot connect to %s\n", DL_PORT);
    return 1;
  }
  printf("fw_client: session %u; loading %s (%zu bytes) as %s\n", mem->session(), path.c_str(), container.size(),
         name.c_str());
  fwc::Ha_load h;
  if (!dl.create(container, name, &h)) {
    printf("fw_client: %s refused the creation (HA handle unchanged)\n", DL_PORT);
    mem->close_session();
    return 3;
  }
  printf("fw_client: created HA %u (stack 0x%x, heap 0x%x)\n", h.ha, h.stack_size, h.heap_size);
  const uint32_t rc = dl.start(&h);
  if (rc != 0) {
    printf("fw_client: start failed (0x%x)\n", rc);
    return 1;
  }
  printf("fw_client: started; ha %u session %u\n", h.ha, mem->session());
  return 0;
}

int ha_unload(fwc::Nw &nw, uint32_t ha, uint32_t session) {
  auto mem = fwc::Sysmem::open(nw);
  fwc::Pa_arena dram = fwc::dram_arena(nw), chunk = fwc::chunk_arena();
  if (!mem) return 1;
  fwc::Loader dl(nw, *mem, dram, chunk);
  if (!dl.connect()) return 1;
  const uint32_t rc = dl.unload(ha);
  printf("fw_client: unload of HA %u: 0x%x\n", ha, rc);
  const uint32_t closed = mem->close_session(session);
  printf("fw_client: session %u closed: 0x%x\n", session, closed);
  mem->close_session();
  return rc == 0 && closed == 0 ? 0 : 1;
}

int echo_chm_tee(fwc::Nw &nw, uint32_t size) {
  auto mem = fwc::Sysmem::open(nw);
  if (!mem) {
    fprintf(stderr, "fw_client: no session from %s\n", SYSMEM_SYS_PORT);
    return 1;
  }
  fwc::Pa_arena chunk = fwc::chunk_arena();
  const uint32_t h = mem->chunk_memory(chunk, size);
  auto ch = h ? connect(nw, ECHO_PORT) : nullptr;
  if (!ch) {
    fprintf(stderr, "fw_client: no chunk memory (%u) or no echo service\n", h);
    mem->close_session();
    return 1;
  }
  vq_msg req = fwc::request(0, TZCMD_ECHO_CHM_TEE_TEST, 0x020303);
  req.params[0].value = {h, size};
  req.params[1].value.a = 0x10000 + h;  // the chunk memory's ION handle
  vq_msg rep;
  const int n = ch->call(req, &rep, 10000);
  mem->close_session();
  if (n < 0) {
    fprintf(stderr, "fw_client: no reply (%d)\n", n);
    return 1;
  }
  printf("fw_client: TZCMD_ECHO_CHM_TEE_TEST on chunk memory %u (0x%x bytes): result 0x%x, %u request(s) answered\n",
         h, size, rep.params[2].value.a, ch->ree_answered);
  return rep.params[2].value.a == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir, device;
  if (const char *d = getenv("WY_TEE_DEVICE")) device = d;
  int i = 1;
  for (; i < argc; ++i) {
    if (!strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!strcmp(argv[i], "--tee-device") && i + 1 < argc) device = argv[++i];
    else break;
  }
  const std::string cmd = i < argc ? argv[i] : "";
  if (!dir.empty() && cmd == "hyp-boot") return hyp_boot_command(dir, argc - i - 1, argv + i + 1);
  const bool ok = !dir.empty() && ((cmd == "request" && i + 4 <= argc) || (cmd == "ha-load" && i + 3 == argc) ||
                                   (cmd == "ha-unload" && i + 3 == argc) || (cmd == "cmdq-demo" && i + 1 == argc) ||
                                   (cmd == "echo-chm-tee" && i + 2 >= argc));
  if (!ok) {
    fprintf(stderr,
            "usage: fw_client --dir DIR request PORT COMMAND PARAMTYPES [A0 B0 ...]\n"
            "       fw_client --dir DIR ha-load CONTAINER NAME\n"
            "       fw_client --dir DIR ha-unload HA SESSION\n"
            "       fw_client --dir DIR hyp-boot [--socket PATH] [--dump F]\n"
            "       fw_client --dir DIR cmdq-demo\n"
            "       fw_client --dir DIR [--tee-device PATH] echo-chm-tee [SIZE]\n");
    return 2;
  }
  auto nw = fwc::Nw::open(dir);
  if (!nw) {
    fprintf(stderr, "fw_client: no framework kernel in %s\n", dir.c_str());
    return 1;
  }
  tee = std::make_unique<fwc::Tee_proxy>(fwc::libteec_backend(device));
  if (cmd == "request") return request(*nw, argc, argv, i);
  if (cmd == "echo-chm-tee") return echo_chm_tee(*nw, i + 1 < argc ? number(argv[i + 1]) : 4096);
  if (cmd == "ha-load") return ha_load(*nw, argv[i + 1], argv[i + 2]);
  if (cmd == "cmdq-demo") return cmdq_demo_command(*nw, dir);
  return ha_unload(*nw, number(argv[i + 1]), number(argv[i + 2]));
}
