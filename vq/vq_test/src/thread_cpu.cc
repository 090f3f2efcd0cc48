// The thread and semaphore functions only the test service links: threads
// placed on a processor by the normal world (REE_SERVICE_CMD_THREAD_CPU), a
// semaphore raised there for the thread that waits on it
// (REE_SERVICE_CMD_SEMA_CPU), and while a normal-world call is in progress
// the plain forms.
#include <cstring>

#include "htee_serv.h"
#include "vq_test.h"

namespace {

constexpr uint32_t Ree_session = 999;
constexpr uint32_t Ree_types = 0x102;

uint32_t cpu_word(uint32_t cpu, uint32_t flag) { return (cpu & 0xFFFF) | (flag ? 0x10000 : 0); }

int ree_place(uint32_t command, uint64_t thread, uint32_t cpu, uint32_t flag, vq_param p[4]) {
  p[0].value = {uint32_t(thread), uint32_t(thread >> 32)};
  p[1].value.b = cpu_word(cpu, flag);
  return HTEE_ReeServiceCall(Ree_session, command, Ree_types, p);
}

}  // namespace

TZ_RESULT HTEE_DestroySemaphore(uint32_t handle) {
  htee_sync_req r{};
  r.handle = handle;
  if (!ioctl_sync("SEMA DESTROY", SEMA_DESTROY, &r)) return TZ_RESULT(-2);
  return r.value;
}

uint32_t HTEE_UpSemaphoreWithCPU(uint32_t sema, uint32_t cpu, uint32_t flag) {
  uint32_t ongoing = uint32_t(-2);  // a failed query leaves it non-zero
  ioctl_sync("REE ONGOING", REE_ONGOING, &ongoing);
  if (ongoing != 0) return HTEE_UpSemaphore(sema);
  uint8_t rec[24] = {};
  memcpy(rec, &sema, 4);
  if (!ioctl_sync("SEMA GET", SEMA_GET, rec)) return 0;
  uint64_t waiter;
  memcpy(&waiter, rec + 16, 8);
  vq_param p[4] = {};
  ree_place(REE_SERVICE_CMD_SEMA_CPU, waiter, cpu, flag, p);  // its answer is not examined
  return ioctl_sync("REE ARRIVAL", REE_ARRIVAL, nullptr);
}

TZ_RESULT HTEE_JoinThread(uint64_t thread) {
  if (thread == 0) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  return fwk::user_thread_join(&thread, fwk::Infinite) < 0 ? TZ_RESULT_ERROR_GENERIC : TZ_RESULT_SUCCESS;
}

TZ_RESULT create_thread_on_cpu(uint64_t *thread, fwk::thread_entry entry, void *arg, uint32_t option, uint32_t cpu,
                               uint32_t flag) {
  if (!thread) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  int rc = fwk::user_thread_create(thread, entry, arg, option);
  if (rc < 0) return TZ_RESULT(rc);
  // The normal world resumes it on its processor; this program does not.
  vq_param p[4] = {};
  if (ree_place(REE_SERVICE_CMD_THREAD_CPU, *thread, cpu, flag, p) != 0) return TZ_RESULT_ERROR_COMMUNICATION;
  return p[1].value.a;
}

TZ_RESULT HTEE_CreateThreadWithCPU(uint64_t *thread, fwk::thread_entry entry, void *arg, uint32_t option,
                                   uint32_t cpu, uint32_t flag) {
  uint32_t ongoing = 0;
  if (fwk::ioctl(fwk::Family::Api, REE_ONGOING, &ongoing) < 0) return TZ_RESULT_ERROR_GENERIC;
  if (ongoing != 0) return HTEE_CreateThread(thread, entry, arg, option);
  if (TZ_RESULT rc = create_thread_on_cpu(thread, entry, arg, option, cpu, flag); rc != 0) return rc;
  if (fwk::ioctl(fwk::Family::Api, REE_ARRIVAL, nullptr) < 0) return TZ_RESULT_ERROR_GENERIC;
  return TZ_RESULT_SUCCESS;
}
