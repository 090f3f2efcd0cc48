// vq_cmdq: the command-queue secure service. One port, one thread, one
// message at a time.
#include <cstdio>

#include "cmdq_tz.h"
#include "htee_log.h"
#include "htee_serv.h"

namespace {

HTEE_APP_MANIFEST const trusty_app_manifest<4> manifest = {
    {0x3888a8df, 0x7c88, 0x4454, {0xbc, 0xe3, 0x24, 0xbf, 0x10, 0x21, 0xf0, 0x8b}},
    {TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE, 0x8000, TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE, 0x4000, 4, 0, 0xb, 4}};

void to_kernel_log(int, const char *line) { htee_log_printf("%s", line); }

void vq_cmdq_init(const vq_service_def *def) {
  cmdq_log(CMDQ_LOG_INFO, "[%s] <%s> service init", CMDQ_LOG_TAG, def->name);
  cmdqTzInitialize();
}

int vq_cmdq_port(int channel, const vq_service_def *def) {
  cmdq_log(CMDQ_LOG_INFO, "[%s] <%s> service port connected (channel = %d)", CMDQ_LOG_TAG, def->name, channel);
  return 0;
}

int vq_cmdq_disconnect(int channel, const vq_service_def *def) {
  cmdq_log(CMDQ_LOG_INFO, "[%s] <%s> disconnected (channel = %d)", CMDQ_LOG_TAG, def->name, channel);
  return 0;
}

const vq_service_def services[] = {
    {CMDQ_PORT, 8, 4096, 3, 0, 0, {}, vq_cmdq_init, vq_cmdq_port, vq_cmdq_disconnect, vq_cmdq_handler},
};
vq_srv_state states[1];

}  // namespace

int main() {
  cmdq_set_log_sink(to_kernel_log);
  return htee_serv_main(CMDQ_LOG_TAG, services, 1, states);
}
