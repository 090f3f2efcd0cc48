// A small server for the stand-in's own demonstration: answers "hello" with
// a greeting for the name it receives and twice the number.
#include <cstdio>
#include <cstring>

#include "kern/caps.h"
#include "kern/registry.h"
#include "wy_log.h"

namespace {

class Hello_server : public kern::Server_object {
 public:
  kern::Msg_tag dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) override {
    // Request: u32 number, string name. Reply: u32 number * 2, string greeting.
    uint32_t n = ios.get<uint32_t>();
    char name[64];
    uint64_t len = ios.get_string(name, sizeof(name) - 1);
    name[len < sizeof(name) - 1 ? len : sizeof(name) - 1] = '\0';
    wy_pf_log_msg(WY_LOG_INFO, "hello_server: request %u from \"%s\"\n", n, name);
    char greeting[96];
    int g = snprintf(greeting, sizeof(greeting), "hello, %s", name);
    ios.reset_out();
    ios.put<uint32_t>(n * 2);
    ios.put_string(greeting, size_t(g));
    return ios.tag(0);
  }
};

}  // namespace

int main() {
  kern::Registry reg;
  Hello_server srv;
  if (kern::cap_is_invalid(reg.register_obj(&srv, "hello"))) {
    WY_LOG_ERR("failed to get cap: %s\n\n", "hello");
    return 1;
  }
  wy_pf_log_msg(WY_LOG_INFO, "hello_server: serving \"hello\"\n");
  reg.loop();
  return 0;
}
