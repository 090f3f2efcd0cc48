// ha_hello: a hosted application on the service runtime, one port.
#include "ha_hello.h"

#include "htee_log.h"
#include "htee_serv.h"

namespace {

constexpr const char *Tag = "ha_hello";

// Asks for at least 24 KiB of heap (0x6000) and 12 KiB of stack (0x3000).
HTEE_APP_MANIFEST const trusty_app_manifest<2> manifest = {
    {0x4a110e11, 0x0aa1, 0x4c1d, {0x9e, 0x10, 0x4a, 0x11, 0x0e, 0x11, 0x00, 0x01}},
    {TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE, 0x6000, TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE, 0x3000}};

// Returns 0 for a request it does not serve too, with p left unchanged, so the status alone does
// not show that a greeting was answered; HA_HELLO_MAGIC in p1.b does.
int handler(uint32_t session, uint32_t command, uint32_t types, vq_param p[4]) {
  if (command != HA_HELLO_GREET || types != 0x201) {
    HLOG(Tag, "session %u: command 0x%x, types 0x%x not served", session, command, types);
    return 0;
  }
  p[1].value.a = p[0].value.a + 1;
  p[1].value.b = HA_HELLO_MAGIC;
  HLOG(Tag, "hello %u", p[0].value.a);
  return 0;
}

const vq_service_def services[] = {{HA_HELLO_PORT, 8, 4096, 3, 0, 0, {}, nullptr, nullptr, nullptr, handler}};
vq_srv_state states[1];

}  // namespace

int main() {
  HLOG(Tag, "ha_hello runs");
  // The count 1 must match the lengths of both services and states.
  return htee_serv_main(Tag, services, 1, states);
}
