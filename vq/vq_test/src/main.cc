// vq_test: the second test service. One port on the service runtime, one
// thread; the computation buffers are allocated before the loop and the
// pseudo-random generator is seeded from the virtual counter.
#include <cstdlib>

#include "echo.h"
#include "htee_log.h"
#include "htee_serv.h"
#include "vq_test.h"

namespace {

HTEE_APP_MANIFEST const trusty_app_manifest<2> manifest = {
    {0x7e570001, 0x3c2a, 0x4e19, {0xb0, 0x5d, 0x00, 0x00, 0x00, 0x00, 0x7e, 0x57}},
    {TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE, 0x80000, TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE, 0x8000}};

void vq_test_init(const vq_service_def *def) { HLOG(vqt::Tag, "[%s] <%s> service init", "vq_test_init", def->name); }
int vq_test_port(int channel, const vq_service_def *def) {
  HLOG(vqt::Tag, "[%s] <%s> service port connected (channel = %d)", "vq_test_port", def->name, channel);
  return 0;
}
int vq_test_disconnect(int channel, const vq_service_def *def) {
  HLOG(vqt::Tag, "[%s] <%s> disconnected (channel = %d)", "vq_test_disconnect", def->name, channel);
  return 0;
}

const vq_service_def services[] = {
    {VQ_TEST_PORT, 8, 4096, 3, 0, 0, {}, vq_test_init, vq_test_port, vq_test_disconnect, vq_test_handler},
};
vq_srv_state states[1];

// The virtual counter, read twice: the first value when the two differ in
// bit 32 (the low word wrapped between the reads).
uint64_t counter_seed() {
  const uint64_t first = fwk::counter(), second = fwk::counter();
  return ((first ^ second) >> 32) & 1 ? first : second;
}

}  // namespace

int main() {
  echo::timers_clear();
  if (int rc = init_services(services, 1, states); rc < 0) {
    HERR(vqt::Tag, "Failed (%d) to init service", rc);
    kill_services(services, 1, states);
    return -1;
  }
  vqt::buffers_alloc();
  srand(unsigned(counter_seed()));
  uint8_t msg_buf[VQ_RECV_BUF];
  for (;;) htee_serv_wait_once(vqt::Tag, msg_buf);
}
