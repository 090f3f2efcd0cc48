// The front end of vq_cmdq: the commands of the port
// "com.halvorn.velquin.cmdq", each naming its cmdq_iwc_message (and the
// extension messages and the cookie page) by a memory-service handle.
//
// The normal world can change the shared memory while the service works, so
// every field the checks and the composition use is copied once into the
// service's own memory first: the header, the command stream (its size read
// once and bounded), the metadata, the readback entries, the ex2 handles.
// Only outputs go back to the shared memory: the response, the status
// record, the driver's word at 0x146E0 and the cancel outputs.
#include <cstring>

#include "cmdq_tz.h"
#include "htee_api.h"
#include "htee_serv.h"

namespace {

cmdq_iwc_message g_copy;     // the message as the service checks and composes it
cmdq_iwc_message_ex2 g_ex2;  // the ex2 handles

struct Shm {
  uint8_t *buffer;
  uint32_t size;
};

// Step 1 and 2: a shared memory that holds at least `need` bytes (the
// larger of what the client names and what the layout takes).
uint32_t query(uint32_t session, uint32_t command, uint32_t handle, uint32_t client_size, uint32_t layout, Shm *out,
               const char *what) {
  htee_shm_info info{};
  TZ_RESULT rc = TA_Mem_QuerySharedmem(handle, &info);
  if (rc != TZ_RESULT_SUCCESS) {
    cmdq_log(CMDQ_LOG_ERROR, "[%s] rc:%d session:%d command:%d handle:%u", CMDQ_LOG_TAG, int(rc), int(session),
             int(command), handle);
    return TZ_RESULT_ERROR_GENERIC;
  }
  uint8_t *buf = reinterpret_cast<uint8_t *>(info.buffer);
  if (!buf || info.size == 0 || info.size < client_size || info.size < layout) {
    cmdq_log(CMDQ_LOG_ERROR, "[%s] rc:%d handle:%u buffer:%p size:%u", CMDQ_LOG_TAG,
             int(TZ_RESULT_ERROR_BAD_PARAMETERS), handle, static_cast<void *>(buf), info.size);
    return TZ_RESULT_ERROR_BAD_PARAMETERS;
  }
  out->buffer = buf;
  out->size = info.size;
  if (what) cmdq_log(CMDQ_LOG_INFO, "[%s] size:%u buffer:%p %s:%p", CMDQ_LOG_TAG, info.size, static_cast<void *>(buf), what,
                     static_cast<void *>(buf));
  return TZ_RESULT_SUCCESS;
}

// The one copy of the message's inputs.
int32_t copy_message(const uint8_t *shm) {
  memcpy(&g_copy, shm, offsetof(cmdq_iwc_message, command));
  if (g_copy.command_size > CMDQ_MAX_COMMAND_SIZE) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]TASK: command size %u above %u", g_copy.command_size, CMDQ_MAX_COMMAND_SIZE);
    return CMDQ_ERR_CMD_SIZE;
  }
  memset(g_copy.command, 0, sizeof g_copy.command);
  memcpy(g_copy.command, shm + offsetof(cmdq_iwc_message, command), g_copy.command_size);
  constexpr size_t tail = offsetof(cmdq_iwc_message, wait_cookie);
  memcpy(reinterpret_cast<uint8_t *>(&g_copy) + tail, shm + tail, CMDQ_IWC_MESSAGE_BYTES - tail);
  return 0;
}

void write_response(uint8_t *shm, int32_t rc) { memcpy(shm + offsetof(cmdq_iwc_message, response), &rc, 4); }

uint32_t submit(uint8_t *shm, const Shm &ex, const Shm &ex2) {
  int32_t rc = copy_message(shm);
  if (rc < 0) return uint32_t(rc);
  memset(&g_ex2, 0, sizeof g_ex2);
  if (ex2.buffer) memcpy(&g_ex2, ex2.buffer, sizeof g_ex2);
  cmdq_tz_setup(g_copy.engine_instance);
  rc = cmdq_tl_handle_submit_task_async(41, &g_copy, ex.buffer, ex.size, ex2.buffer ? &g_ex2 : nullptr,
                                        &g_copy.sec_status,
                                        reinterpret_cast<volatile uint32_t *>(shm + offsetof(cmdq_iwc_message, driver_word)));
  memcpy(shm + offsetof(cmdq_iwc_message, sec_status), &g_copy.sec_status, sizeof g_copy.sec_status);
  return uint32_t(rc);
}

uint32_t cancel(uint8_t *shm) {
  cmdq_cancel_param p;
  memcpy(&p, shm, sizeof p);
  uint8_t instance = shm[offsetof(cmdq_iwc_message, engine_instance)];
  cmdq_tz_setup(instance);
  int32_t rc = cmdq_tl_handle_cancel_task(42, &p);
  // Only the outputs go back.
  constexpr size_t out = offsetof(cmdq_cancel_param, hasReset);
  shm[offsetof(cmdq_cancel_param, throwAEE)] = p.throwAEE;
  memcpy(shm + out, reinterpret_cast<const uint8_t *>(&p) + out, sizeof p - out);
  return uint32_t(rc);
}

}  // namespace

void vq_cmdq_service_reset() {
  memset(&g_copy, 0, sizeof g_copy);
  cmdqTzInitialize();
}

int vq_cmdq_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]) {
  cmdq_log(CMDQ_LOG_INFO, "[%s] session:%#x command:%d types:%#x handle:%#x size:%u", CMDQ_LOG_TAG, session,
           int(command), paramTypes, params[0].value.a, params[0].value.b);
  // (1)
  Shm msg{}, ex{}, ex2{};
  uint32_t rc = query(session, command, params[0].value.a, params[0].value.b, CMDQ_IWC_MESSAGE_BYTES, &msg, nullptr);
  if (rc != TZ_RESULT_SUCCESS) return int(rc);
  uint8_t ext = msg.buffer[offsetof(cmdq_iwc_message, ext_flags)];
  cmdq_log(CMDQ_LOG_INFO, "[%s] size:%u buffer:%p iwc:%p ex:%d", CMDQ_LOG_TAG, msg.size, static_cast<void *>(msg.buffer),
           static_cast<void *>(msg.buffer), int(ext));
  // (2)
  if (ext & 2)
    rc = query(session, command, params[1].value.a, params[1].value.b, CMDQ_IWC_MESSAGE_EX_BYTES, &ex, "iwc_ex");
  if (rc == TZ_RESULT_SUCCESS && (ext & 4))
    rc = query(session, command, params[2].value.a, params[2].value.b, sizeof(cmdq_iwc_message_ex2), &ex2, "iwc_ex2");
  if (rc == TZ_RESULT_SUCCESS) {
    switch (command) {
      case TZCMD_CMDQ_PATH_RES_SETUP: {
        // (3)
        Shm page{};
        rc = query(session, command, params[3].value.a, 0, CMDQ_COOKIE_PAGE_BYTES, &page, nullptr);
        if (rc != TZ_RESULT_SUCCESS) break;
        cmdq_log(CMDQ_LOG_INFO, "[%s] size:%lu buffer:%p mem_pa:%p", CMDQ_LOG_TAG, (unsigned long)page.size,
                 static_cast<void *>(page.buffer), reinterpret_cast<void *>(uintptr_t(params[3].value.b)));
        cmdq_tz_setup(msg.buffer[offsetof(cmdq_iwc_message, engine_instance)]);
        int32_t r = cmdqTzCmdBufferInit();
        if (r == 0) r = cmdqTzSharedMemoryInit(params[3].value.b, page.size, page.buffer);
        rc = uint32_t(r);
        break;
      }
      case TZCMD_CMDQ_SUBMIT_TASK:
        rc = submit(msg.buffer, ex, ex2);
        break;
      case TZCMD_CMDQ_CANCEL_TASK:
      case TZCMD_CMDQ_CANCEL_TASK_2:
        rc = cancel(msg.buffer);
        break;
      case TZCMD_CMDQ_PATH_RES_RELEASE: {
        uint32_t thread;
        memcpy(&thread, msg.buffer + offsetof(cmdq_iwc_message, thread), 4);
        cmdq_tz_setup(msg.buffer[offsetof(cmdq_iwc_message, engine_instance)]);
        rc = uint32_t(cmdq_tl_handle_path_release(44, thread));
        break;
      }
      default:
        rc = 0;
        break;
    }
  }
  // (5)
  write_response(msg.buffer, int32_t(rc));
  cmdq_log(CMDQ_LOG_INFO, "[%s] rc:%d rsp:%d", CMDQ_LOG_TAG, int(rc), int(rc));
  return int(rc);
}
