// vq_test's pieces: the handler's groups of commands and the thread and
// semaphore functions only this program links.
#pragma once

#include <cstdint>

#include "htee_api.h"
#include "vq_msg.h"
#include "vq_test_proto.h"

namespace vqt {

constexpr const char *Tag = "VQ TEST";

bool buffers_alloc();
int multicore(uint32_t command, vq_param p[4]);
int vfp_test();
int ha_shm(uint32_t command, vq_param p[4]);
int storage_test(uint32_t command);
inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace vqt

// Family 8 thread and semaphore functions of this program.
TZ_RESULT HTEE_DestroySemaphore(uint32_t handle);
uint32_t HTEE_UpSemaphoreWithCPU(uint32_t sema, uint32_t cpu, uint32_t flag);
TZ_RESULT HTEE_JoinThread(uint64_t thread);
TZ_RESULT create_thread_on_cpu(uint64_t *thread, fwk::thread_entry entry, void *arg, uint32_t option, uint32_t cpu,
                               uint32_t flag);
TZ_RESULT HTEE_CreateThreadWithCPU(uint64_t *thread, fwk::thread_entry entry, void *arg, uint32_t option,
                                   uint32_t cpu, uint32_t flag);

int vq_test_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]);
