// Face-detection task setup: see the Part's data model in cmdq_fd.h.
#include "cmdq_tz.h"

int32_t cmdq_tl_isp_setup_task_fd(const uint8_t *, uint32_t, cmdq_exec_meta *, cmdq_sec_status *) { return 0; }
int32_t cmdq_drv_isp_setup_task_fd(const uint8_t *, uint32_t, cmdq_exec_meta *, cmdq_sec_status *) { return 0; }
