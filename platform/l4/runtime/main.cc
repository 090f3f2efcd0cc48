// The platform runtime "rom/l4re" (see l4re.h).
#include <ctype.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "elf_view.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kern/stream.h"
#include "kern/task.h"
#include "l4re.h"

#if defined(__SANITIZE_ADDRESS__)
// The TA runtime handles SIGSEGV itself (its crash handler answers the
// loader); the sanitizer must leave that handler in place.
extern "C" const char *__asan_default_options() { return "allow_user_segv_handler=1"; }
#endif

namespace {

constexpr char Ns_name[] = "ta_ns";
constexpr size_t Hex_digits = 32;
constexpr int64_t Ns_query = 0;

[[noreturn]] void fail(long value, const char *what, const std::string &detail = "") {
  kern::report("l4re: %s%s%s", what, detail.empty() ? "" : ": ", detail.c_str());
  kern::task_exit(value);
}

// The 32 hex digits of "ta_ns/<hex>", or "".
std::string image_name(const std::vector<std::string> &args) {
  if (args.empty()) return "";
  const std::string &a = args[0];
  std::string prefix = std::string(Ns_name) + "/";
  if (a.size() != prefix.size() + Hex_digits || a.compare(0, prefix.size(), prefix) != 0) return "";
  std::string hex = a.substr(prefix.size());
  for (char c : hex)
    if (!isxdigit(static_cast<unsigned char>(c))) return "";
  return hex;
}

// (2) The image's dataspace from "ta_ns".
kern::Cap_idx query_image(kern::Cap_idx ns, const std::string &name) {
  kern::Cap_idx slot = kern::cap_alloc();
  if (kern::cap_is_invalid(slot)) fail(L4re_exit::No_image, "no capability slot for the image");
  kern::Ipc_stream ios;
  ios.put<uint32_t>(Ns_query);
  ios.put_string(name.data(), name.size());
  kern::Utcb *u = kern::utcb();
  u->rcv = kern::Rcv_bufs{};
  u->rcv.caps[0] = slot;
  u->rcv.ncaps = 1;
  kern::Msg_tag t = kern::ipc_call(ns, ios.tag(kern::Proto::Namespace));
  u->rcv = kern::Rcv_bufs{};
  if (t.has_error()) fail(L4re_exit::Query_failed, "query on \"ta_ns\" failed", "IPC error " + std::to_string(u->error));
  if (t.label != 0) fail(L4re_exit::No_image, "\"ta_ns\" has no image", name + ", answer " + std::to_string(t.label));
  if (t.items < 1 || !(u->mr[t.words] & kern::Item::Received) ||
      kern::cap_type(slot) != kern::Obj_type::Dataspace)
    fail(L4re_exit::No_image, "\"ta_ns\" answered without a dataspace", name);
  return slot;
}

// (3) The ELF view's rule.
void check_image(kern::Cap_idx ds) {
  Ldr::Own_task_mem mem;
  try {
    Ldr::Elf_view v(mem, ds);
    v.check();
  } catch (const Ldr::Error &e) {
    fail(L4re_exit::Not_elf, e.text, std::to_string(e.code));
  }
}

// (4) The host's loader, from the dataspace's memory.
void *load_image(kern::Cap_idx ds) {
  int fd = kern::ds_descriptor(ds);
  if (fd < 0) fail(L4re_exit::Load_failed, "no descriptor of the image", std::to_string(fd));
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the loader keeps its own mappings
  if (!h) {
    const char *e = dlerror();
    fail(L4re_exit::Load_failed, "cannot load the image", e ? e : "");
  }
  return h;
}

}  // namespace

int main(int argc, char **argv) {
  // (1) Who we are and where the image comes from: the task's arguments,
  // which a runtime started ahead of its task receives with its start-up.
  std::vector<std::string> args = kern::task_args(argc, argv);
  std::string name = image_name(args);
  if (name.empty())
    fail(L4re_exit::Bad_argument, "argument is not \"ta_ns/<32 hex digits>\"", args.empty() ? "" : args[0]);
  kern::Cap_idx ns = kern::get_cap(Ns_name);
  if (kern::cap_is_invalid(ns)) fail(L4re_exit::No_namespace, "no \"ta_ns\" in the capability table");

  kern::Cap_idx image = query_image(ns, name);  // (2)
  check_image(image);                           // (3)
  void *h = load_image(image);                  // (4)

  // (5) The process entry of the image, with the one argument and no
  // environment; its result ends the task.
  using Main_fn = int (*)(int, char **, char **);
  auto entry = reinterpret_cast<Main_fn>(dlsym(h, "main"));
  if (!entry) fail(L4re_exit::No_main, "the image provides no main");
  std::string arg0 = std::string(Ns_name) + "/" + name;
  char *ta_argv[] = {arg0.data(), nullptr};
  char *ta_envp[] = {nullptr};
  kern::task_exit(entry(1, ta_argv, ta_envp));
}
