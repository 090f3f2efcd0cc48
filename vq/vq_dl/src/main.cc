// vq_dl: the dynamic-loading service. One port, one thread, one message at
// a time (the authentication library's state is global).
#include "dl_service.h"
#include "vq_dl_proto.h"

namespace {

HTEE_APP_MANIFEST const trusty_app_manifest<3> manifest = {
    {0x17ea64b5, 0x6f72, 0x484a, {0xa2, 0x02, 0x63, 0x10, 0xda, 0x83, 0x68, 0x28}},
    {TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE, 0x4000, TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE, 0x2000, 4, 1}};

const vq_service_def _services[] = {
    {DL_PORT, 8, 4096, 3, 0, 0, {}, DL_init, DL_connect, DL_disconnect, HTEE_DL_service_handler},
};
vq_srv_state states[1];

}  // namespace

int main() { return htee_serv_main(DL_TAG, _services, 1, states); }
