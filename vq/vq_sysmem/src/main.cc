// vq_sysmem: the system and memory service. Two ports on the service
// runtime, one thread, one message at a time: the session broker and the
// memory service.
#include "htee_log.h"
#include "sysmem.h"

namespace {

HTEE_APP_MANIFEST const trusty_app_manifest<2> manifest = {
    {0x27683bcd, 0x75cf, 0x458d, {0x88, 0xf8, 0xc1, 0xf9, 0xd7, 0x79, 0x94, 0xcd}},
    {TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE, 0x28000, TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE, 0x2000}};

const vq_service_def services[] = {
    {SYSMEM_SYS_PORT, 8, 4096, 3, 0, 0, {}, nullptr, nullptr, nullptr, HTEE_sys_service_handler},
    {SYSMEM_MEM_PORT, 8, 4096, 3, 0, 0, {}, nullptr, nullptr, mem_disconnect, HTEE_mem_service_handler},
};
vq_srv_state states[2];

}  // namespace

int main() {
  HLOG(sysmem::Tag, "start kernel service main");
  sysmem::reg_slots_reset();
  sysmem::owners_reset();
  return htee_serv_main(sysmem::Tag, services, 2, states);
}
