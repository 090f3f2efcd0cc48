// The secure path of vq_cmdq inside the service: the platform access, the
// checks of a normal-world task, the secure core with its task pool and
// hardware threads, the device access control writes, the display readback
// and the image-processing and face-detection setups. One service thread
// runs all of it, one message at a time; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "cmdq_iwc.h"
#include "cmdq_log.h"
#include "cmdq_task_builder.h"
#include "cmdq_tz_task.h"

// ---- statuses ------------------------------------------------------------------------------

enum : int32_t {
  CMDQ_ERR_POLICY = -1500,          // an address outside the policy
  CMDQ_ERR_HANDLE = -1501,          // a handle register without usable metadata
  CMDQ_ERR_DAPC_NOT_GRANTED = -1502,
  CMDQ_ERR_DAPC_NO_ENGINE = -1503,
  CMDQ_ERR_THREAD = -1505,
  CMDQ_ERR_NO_SHARED_PAGE = -1506,
  CMDQ_ERR_NO_PREV_TASK = -1507,
  CMDQ_ERR_LOGIC = -1508,
  CMDQ_ERR_ISP_OUTPUT = -1511,
  CMDQ_ERR_METADATA_COUNT = 1401,
  CMDQ_ERR_MVA = -1100,
  CMDQ_ERR_NMVA = -1101,
  CMDQ_ERR_META_TYPE = -1400,
  CMDQ_ERR_MAP_PREV = -2001,
  CMDQ_ERR_SUSPEND = -4001,
  CMDQ_ERR_RESET = -4002,
  CMDQ_ERR_FAULT = -14,
  // The service's own, where the hardware's interface leaves the answer open.
  CMDQ_ERR_CMD_SIZE = -1520,    // below 16, not a multiple of 8, or too long with the service's instructions
  CMDQ_ERR_META_INDEX = -1521,  // a metadata entry names no instruction of the stream
  CMDQ_ERR_NO_ADDRESS = -1522,  // a conversion that succeeded without an address
  CMDQ_ERR_NO_TASK = -1523,     // no free task record, or one without a command block
  CMDQ_ERR_JUMP = -1524,        // a jump that could leave the checked stream
  CMDQ_ERR_TAIL = -1525,        // the stream does not end with end of command and a jump
};

// ---- platform access (cmdq_platform.cc) ------------------------------------------------------

uint32_t HTEE_SECIO_READ(uint32_t region, uint32_t offset, uint32_t *value);
uint32_t HTEE_SECIO_WRITE(uint32_t region, uint32_t offset, uint32_t value);
uint32_t HTEE_SECMEM_InfoQuery_CMDQ(uint64_t *pa, uint64_t *size);
uint32_t HTEE_SECMEM_IOVAQuery_CMDQ(uint64_t *iova, uint64_t *size);
uint32_t HTEE_Mmap_VQRegion(uint64_t pa, uint64_t *va, uint32_t size, uint32_t flags);
uint32_t HTEE_UnmmapRegion(uint64_t va, uint32_t size);

inline constexpr uint32_t CMDQ_SECIO_ENGINE_D = 1, CMDQ_SECIO_ENGINE_M = 18, CMDQ_SECIO_DAPC = 5;
inline constexpr uint32_t CMDQ_SECIO_ISP_P7 = 7, CMDQ_SECIO_ISP_P4 = 4;

void cmdq_tz_setup(uint8_t instance);
uint32_t cmdq_tz_instance();
uint32_t cmdq_secio_read(uint32_t offset);
void cmdq_secio_write(uint32_t offset, uint32_t value);
// Maps a physical range (family 7 op 0, a device page); 0 or a status.
int cmdq_tz_map_physical_addr(uint64_t pa, uint32_t size, void **va);

// ---- the status record -------------------------------------------------------------------------

void cmdq_sec_status_record(cmdq_sec_status *s, uint32_t step, int32_t status, uint32_t a0 = 0, uint32_t a1 = 0,
                            uint32_t a2 = 0, uint32_t a3 = 0);

// ---- the submission record (cmdq_tl.cc) ------------------------------------------------------

// The execution metadata: what the image-processing and face-detection
// setups fill during the checks and read during the composition.
struct cmdq_exec_meta {
  uint64_t pa[9];            // 0: image-processing: CQ, tpipe, CQ iova, bpci, lsci, -, depi, dmgi
  uint8_t pad72[368 - 72];
  uint32_t engine[10];       // 368: face detection's engine addresses
  uint8_t pad408[552 - 408];
  uint32_t va[10];           // 552: face detection's service mappings (low words)
};
static_assert(sizeof(cmdq_exec_meta) == 592);

struct cmdq_submit_record {
  const cmdq_iwc_message *message;  // the service's copy
  const uint8_t *ex;                // shared memory, read once per field
  uint32_t ex_size;
  const cmdq_iwc_message_ex2 *ex2;  // the service's copy
  uint32_t converted[CMDQ_MAX_ADDR_METADATA];
  uint32_t count;
  cmdq_port_sec port_table[CMDQ_MAX_PORT_TABLE];
  uint32_t port_table_len;
  cmdq_exec_meta exec_meta;
  cmdq_sec_status *status;          // the copy's record
};

int32_t cmdq_tl_handle_submit_task_async(uint32_t command, const cmdq_iwc_message *message, const uint8_t *ex,
                                         uint32_t ex_size, const cmdq_iwc_message_ex2 *ex2, cmdq_sec_status *status,
                                         volatile uint32_t *driver_word);
int32_t cmdq_tl_setup_task(cmdq_submit_record *rec);
int32_t cmdq_tl_verify_instruction_security(const cmdq_iwc_message *message, uint32_t index, uint64_t instruction,
                                            uint64_t *needed, uint32_t *spr, bool *spr_known);
int32_t cmdq_tl_setup_sec_buffer(const cmdq_addr_metadata *metadata, uint32_t count, uint32_t *converted,
                                 uint32_t default_sec_id, cmdq_port_sec *port_table, uint32_t *table_len,
                                 cmdq_sec_status *status);
int32_t cmdq_tl_convert_to_secure_buffer_by_type(uint32_t type, uint64_t handle, uint32_t block_offset, uint32_t offset,
                                                 uint32_t size, uint32_t port, uint32_t *address, uint32_t sec_id,
                                                 cmdq_port_sec *port_table, uint32_t *table_len,
                                                 cmdq_sec_status *status);
uint32_t cmdq_tl_subsys_to_reg_addr(uint32_t word);
uint32_t cmdq_tl_subsys_from_phys_addr(uint32_t pa);  // 99: none
uint32_t cmdq_tz_subsys_from_phys_addr(uint32_t pa);
int32_t cmdq_tl_is_special_allow_phys_addr(uint32_t pa);
int32_t cmdq_tl_should_reg_value_be_a_secure_handle(uint32_t addr);
int32_t cmdq_tl_should_reg_isp_handle(uint32_t addr);

// The stream's shape as the composition will use it: the part copied in
// place, and the notify tail moved behind the service's instructions.
struct cmdq_stream_shape {
  uint32_t in_place;   // bytes copied in place
  uint32_t tail;       // notify tail bytes (0, 48 or 56)
};
cmdq_stream_shape cmdq_tl_stream_shape(const cmdq_iwc_message *message);

// Buffer conversions (handles of the memory service).
int32_t cmdq_tl_handle2PA(uint64_t handle, uint64_t *pa, uint32_t *size, cmdq_sec_status *status);
int32_t cmdq_tl_handle2MVA(uint64_t handle, uint32_t type, uint32_t port, uint32_t size, uint32_t block_offset,
                           uint32_t offset, uint32_t *address, uint32_t sec_id, cmdq_sec_status *status);
int32_t cmdq_tl_handle_query_va(uint64_t handle, uint8_t **va, uint32_t *size, cmdq_sec_status *status);
int32_t cmdq_tl_handle_unquery_va(uint64_t handle);

int32_t cmdq_tl_handle_cancel_task(uint32_t command, cmdq_cancel_param *message);
int32_t cmdq_tl_handle_path_release(uint32_t command, uint32_t thread);

// ---- the secure core (cmdq_core.cc) ------------------------------------------------------------

struct cmdq_tz_thread {
  uint32_t task_count;
  uint32_t wait_cookie;
  uint32_t next_cookie;
  cmdq_tz_task *slots[10];
};

inline constexpr uint32_t CMDQ_MAX_TASKS = 44;
inline constexpr uint32_t CMDQ_POOL_BYTES = 0xF0000;

int32_t cmdqTzInitialize();
int32_t cmdqTzCmdBufferInit();
int32_t cmdqTzSharedMemoryInit(uint64_t pa, uint32_t size, uint8_t *va);
int32_t cmdqTzComposeAndSubmitTaskAsync(cmdq_submit_record *rec, volatile uint32_t *driver_word);
int32_t cmdqTzCancelTask(cmdq_cancel_param *param);
int32_t cmdqTzFreeResource(int32_t thread);

cmdq_tz_thread *cmdq_tz_get_thread_struct_by_id(int32_t thread);
cmdq_tz_task *cmdq_tz_task_by_index(uint32_t index);
uint8_t *cmdq_tz_get_shared_thr_cookie_va();
int32_t cmdq_tz_map_task_command_buffer_VA(cmdq_tz_task *task);
int32_t cmdq_tz_unmap_task_command_buffer_VA(cmdq_tz_task *task);
bool cmdq_tz_get_pc(const cmdq_tz_task *task, int32_t thread, uint32_t instruction[2]);
bool cmdq_tz_is_disp_scenario(uint32_t scenario);
void cmdqTzSetLogLevel(int32_t level);
bool _cmdqTzLogEnabled();
int32_t cmdq_tz_reset_HW_thread(int32_t thread);
int32_t cmdq_tz_suspend_HW_thread(int32_t thread);
uint32_t cmdq_tz_error_count();

// Thread registers.
constexpr uint32_t cmdq_thr_reg(int32_t thread, uint32_t offset) { return 0x80 * uint32_t(thread) + offset; }
inline constexpr uint32_t CMDQ_THR_RESET = 0x100, CMDQ_THR_ENABLE = 0x104, CMDQ_THR_SUSPEND = 0x108;
inline constexpr uint32_t CMDQ_THR_STATUS = 0x10C, CMDQ_THR_IRQ_FLAG = 0x110, CMDQ_THR_IRQ_ENABLE = 0x114;
inline constexpr uint32_t CMDQ_THR_SECURITY = 0x118, CMDQ_THR_PC = 0x120, CMDQ_THR_END = 0x124;
inline constexpr uint32_t CMDQ_THR_EXEC_CNT = 0x128, CMDQ_THR_WAIT_TOKEN = 0x130, CMDQ_THR_QOS = 0x140;
inline constexpr uint32_t CMDQ_THR_TIMEOUT = 0x150, CMDQ_THR_SPR0 = 0x160;
inline constexpr uint32_t CMDQ_IRQ_STATUS = 0x14, CMDQ_EVENT_SELECT = 0x60, CMDQ_EVENT_VALUE = 0x64;
inline constexpr uint32_t CMDQ_MAX_POLLS = 1000001;

constexpr uint64_t cmdq_address_of_word(uint32_t word) { return uint64_t{word} * 8 - 0x40000000; }

// ---- device access control and dumps (cmdq_dapc.cc) ------------------------------------------------

inline constexpr uint64_t CMDQ_DAPC_PAGE0 = 0x1E820000, CMDQ_DAPC_PAGE1 = 0x1E821000;
inline constexpr uint32_t CMDQ_DAPC_SLOTS = 424;
int32_t cmdq_core_insert_dapc_security_instruction(cmdq_tz_task *task, bool enable);
int32_t cmdq_tz_set_dapc_security_reg(cmdq_tz_task *task, bool enable, int gce_form);
uint32_t cmdq_tz_attach_error_task(cmdq_tz_task *task, int32_t thread);
void cmdq_tz_dump_task_usage();
void cmdq_tz_dump_task(const cmdq_tz_task *task);
void cmdq_tz_dump_thread(int32_t thread);
void cmdq_tz_dump_status(const char *tag);
void cmdqUtilPrintHexDump(const char *tag, const void *buffer, uint32_t length, uint32_t engine_address);

// ---- display readback (cmdq_readback.cc) -------------------------------------------------------

int32_t cmdq_core_insert_ext(cmdq_tz_task *task, const cmdq_iwc_message *message);
int32_t cmdq_mdp_insert_ext(cmdq_tz_task *task, const cmdq_iwc_message *message);

// ---- image-processing secure path (cmdq_isp.cc) --------------------------------------------------

int32_t cmdq_tl_isp_setup_task_cq(const cmdq_iwc_message_ex2 *ex2, cmdq_exec_meta *meta, cmdq_sec_status *status);
int32_t cmdq_drv_isp_setup_task_cq(const uint8_t *ex, uint32_t ex_size, const cmdq_iwc_message_ex2 *ex2,
                                   cmdq_exec_meta *meta, cmdq_sec_status *status);
int32_t cmdq_drv_imgsys_set_domain(cmdq_tz_task *task, uint32_t domain);
void cmdq_drv_isp_dump_task_cq();
uint32_t isp_secio_read(uint32_t offset, uint32_t page);

// ---- face detection (cmdq_fd.cc) -----------------------------------------------------------------

int32_t cmdq_tl_isp_setup_task_fd(const uint8_t *ex, uint32_t ex_size, cmdq_exec_meta *meta,
                                  cmdq_sec_status *status);
int32_t cmdq_drv_isp_setup_task_fd(const uint8_t *ex, uint32_t ex_size, cmdq_exec_meta *meta,
                                   cmdq_sec_status *status);

// ---- the front end (cmdq_service.cc) -------------------------------------------------------------

void vq_cmdq_service_reset();  // tests: a fresh service
int vq_cmdq_handler(uint32_t session, uint32_t command, uint32_t paramTypes, union vq_param params[4]);
