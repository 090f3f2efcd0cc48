// vq_echo: the echo and unit-test service. One port on the service runtime,
// one thread; after every wake-up the deferred sync test runs when a client
// armed it.
#include "echo.h"
#include "htee_log.h"
#include "htee_serv.h"

namespace {

HTEE_APP_MANIFEST const trusty_app_manifest<2> manifest = {
    {0xec400001, 0x5d1e, 0x4a6b, {0x9e, 0x11, 0x00, 0x00, 0x00, 0x00, 0xec, 0x40}},
    {TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE, 0x40000, TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE, 0x4000}};

void vq_echo_init(const vq_service_def *def) { HLOG(echo::Tag, "<%s> service init", def->name); }
int vq_echo_port(int channel, const vq_service_def *def) {
  HLOG(echo::Tag, "<%s> connected (channel = %d)", def->name, channel);
  return 0;
}
int vq_echo_disconnect(int channel, const vq_service_def *def) {
  HLOG(echo::Tag, "<%s> disconnected (channel = %d)", def->name, channel);
  return 0;
}

const vq_service_def services[] = {
    {ECHO_PORT, 8, 4096, 3, 0, 0, {}, vq_echo_init, vq_echo_port, vq_echo_disconnect, vq_serviceCall_handler},
};
vq_srv_state states[1];
uint8_t msg_buf[VQ_RECV_BUF];

}  // namespace

int main() {
  echo::timers_clear();
  if (int rc = init_services(services, 1, states); rc < 0) {
    HERR(echo::Tag, "Failed (%d) to init service", rc);
    kill_services(services, 1, states);
    return -1;
  }
  for (;;) {
    htee_serv_wait_once(echo::Tag, msg_buf);
    echo::run_deferred_test();
  }
}
