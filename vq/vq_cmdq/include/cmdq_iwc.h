// The messages between the normal-world command-queue driver and vq_cmdq,
// defined once for both ends. All little-endian, offsets from the start of
// the shared memory that holds each.
//
// cmdq_iwc_message (at least 0x146F4 bytes):
//   0x0     i32 response (written by the service)
//   0x8     u32 thread (8 to 12)      0xC  u32 scenario    0x10 u32 priority
//   0x14    u32 command size          0x18 u64 engine flags
//   0x20    the command stream (0x14000 bytes of 8-byte instructions)
//   0x14020 u32 wait cookie           0x14024 u8 reset flag
//   0x14040 u32 metadata count        0x14048 cmdq_addr_metadata[30]
//   0x145E8 u64 engines granted device access control
//   0x145F0 u64 engines that read secure input
//   0x14608 u64 normal-world task handle
//   0x14610 u32 readback flags        0x14614 cmdq_readback_entry[8]
//   0x14694 u32 readback count        0x14698 u32 default security id
//   0x146A8 cmdq_sec_status           0x146E0 u32 cleared by the composition
//   0x146EC u8 engine instance        0x146ED u8 extension flags
//   0x146F0 u32 task type
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmdq_sec_status.h"

inline constexpr uint32_t CMDQ_MAX_COMMAND_SIZE = 0x14000;
inline constexpr uint32_t CMDQ_MAX_ADDR_METADATA = 30;
inline constexpr uint32_t CMDQ_MAX_READBACK = 8;

struct cmdq_addr_metadata {
  uint32_t instr_index;  // of the command stream
  uint32_t type;         // 0 physical, 1 and 3 IOMMU, 2 normal-to-secure IOMMU
  uint64_t base_handle;
  uint32_t block_offset;
  uint32_t offset;
  uint32_t size;
  uint32_t port;
  uint32_t sec_id;
  uint32_t use_sec_id;  // 0: the message's default security id applies
  uint8_t unused[8];
};
static_assert(sizeof(cmdq_addr_metadata) == 48 && offsetof(cmdq_addr_metadata, base_handle) == 8);
static_assert(offsetof(cmdq_addr_metadata, port) == 28 && offsetof(cmdq_addr_metadata, use_sec_id) == 36);

struct cmdq_readback_entry {
  uint32_t engine;
  uint32_t pa;  // physical address of the normal world's buffer
  uint32_t offset;
  uint32_t param;
};
static_assert(sizeof(cmdq_readback_entry) == 16);

struct cmdq_iwc_message {
  int32_t response;
  uint32_t pad4;
  uint32_t thread;
  uint32_t scenario;
  uint32_t priority;
  uint32_t command_size;
  uint64_t engine_flag;
  uint8_t command[CMDQ_MAX_COMMAND_SIZE];
  uint32_t wait_cookie;
  uint8_t reset_exec;
  uint8_t pad14025[0x14040 - 0x14025];
  uint32_t metadata_count;
  uint32_t pad14044;
  cmdq_addr_metadata metadata[CMDQ_MAX_ADDR_METADATA];
  uint64_t dapc_engines;
  uint64_t sec_input_engines;
  uint8_t pad145f8[0x14608 - 0x145F8];
  uint64_t normal_task_handle;
  uint32_t readback_flags;
  cmdq_readback_entry readback[CMDQ_MAX_READBACK];
  uint32_t readback_count;
  uint32_t default_sec_id;
  uint8_t pad1469c[0x146A8 - 0x1469C];
  cmdq_sec_status sec_status;
  uint8_t pad146c0[0x146E0 - 0x146C0];
  uint32_t driver_word;  // the driver's; cleared by the composition
  uint8_t pad146e4[0x146EC - 0x146E4];
  uint8_t engine_instance;  // 0 instance D, otherwise M
  uint8_t ext_flags;        // bit 1: p1 is a cmdq_iwc_message_ex; bit 2: p2 a cmdq_iwc_message_ex2
  uint8_t pad146ee[2];
  uint32_t task_type;  // 1 face detection, 2 image-processing queue, 4 built-in secure loop
};
static_assert(offsetof(cmdq_iwc_message, thread) == 0x8 && offsetof(cmdq_iwc_message, command_size) == 0x14);
static_assert(offsetof(cmdq_iwc_message, engine_flag) == 0x18 && offsetof(cmdq_iwc_message, command) == 0x20);
static_assert(offsetof(cmdq_iwc_message, wait_cookie) == 0x14020 && offsetof(cmdq_iwc_message, reset_exec) == 0x14024);
static_assert(offsetof(cmdq_iwc_message, metadata_count) == 0x14040 && offsetof(cmdq_iwc_message, metadata) == 0x14048);
static_assert(offsetof(cmdq_iwc_message, dapc_engines) == 0x145E8 &&
              offsetof(cmdq_iwc_message, sec_input_engines) == 0x145F0);
static_assert(offsetof(cmdq_iwc_message, normal_task_handle) == 0x14608 &&
              offsetof(cmdq_iwc_message, readback_flags) == 0x14610);
static_assert(offsetof(cmdq_iwc_message, readback) == 0x14614 && offsetof(cmdq_iwc_message, readback_count) == 0x14694);
static_assert(offsetof(cmdq_iwc_message, default_sec_id) == 0x14698 && offsetof(cmdq_iwc_message, sec_status) == 0x146A8);
static_assert(offsetof(cmdq_iwc_message, driver_word) == 0x146E0 && offsetof(cmdq_iwc_message, engine_instance) == 0x146EC);
static_assert(offsetof(cmdq_iwc_message, ext_flags) == 0x146ED && offsetof(cmdq_iwc_message, task_type) == 0x146F0);
inline constexpr uint32_t CMDQ_IWC_MESSAGE_BYTES = 0x146F4;
// The struct rounds up to its 8-byte alignment; the layout ends at task_type.
static_assert(offsetof(cmdq_iwc_message, task_type) + 4 == CMDQ_IWC_MESSAGE_BYTES);

// The start of the message as a cancel reads and writes it.
struct cmdq_cancel_param {
  int32_t response;
  uint32_t pad4;
  uint32_t thread;
  uint32_t wait_cookie;  // of the failing task
  uint8_t throwAEE;      // in and out
  uint8_t hasReset;      // out
  uint8_t pad12[2];
  uint32_t irq_status;
  uint32_t irq_flag;
  uint32_t instr_low;  // the instruction at the thread's PC
  uint32_t instr_high;
  uint32_t event_value;
  uint32_t pc;
};
static_assert(offsetof(cmdq_cancel_param, throwAEE) == 0x10 && offsetof(cmdq_cancel_param, hasReset) == 0x11);
static_assert(offsetof(cmdq_cancel_param, irq_status) == 0x14 && offsetof(cmdq_cancel_param, instr_low) == 0x1C);
static_assert(offsetof(cmdq_cancel_param, event_value) == 0x24 && offsetof(cmdq_cancel_param, pc) == 0x28);

// cmdq_iwc_message_ex: the image-processing tables and side buffers (and,
// for face detection, its setup record at the start; cmdq_fd.h).
struct cmdq_ex_area {
  uint32_t offset;  // of the data
  uint32_t capacity;
};
inline constexpr cmdq_ex_area CMDQ_EX_CQ{0x4, 0x1000};
inline constexpr cmdq_ex_area CMDQ_EX_VIRT_REG{0x1008, 0xC000};
inline constexpr cmdq_ex_area CMDQ_EX_TPIPE{0xD00C, 0x10000};
inline constexpr cmdq_ex_area CMDQ_EX_BPCI{0x1D010, 0x40};
inline constexpr cmdq_ex_area CMDQ_EX_LSCI{0x1D054, 0x6000};
inline constexpr cmdq_ex_area CMDQ_EX_DEPI{0x23058, 0xE1C80};
inline constexpr cmdq_ex_area CMDQ_EX_DMGI{0x104CDC, 0x1FE00};
inline constexpr uint32_t CMDQ_IWC_MESSAGE_EX_BYTES = 0x124AE0;
// Each area's u32 length in bytes follows its data.
constexpr uint32_t cmdq_ex_length_offset(cmdq_ex_area a) { return a.offset + a.capacity; }
static_assert(cmdq_ex_length_offset(CMDQ_EX_DMGI) + 4 == CMDQ_IWC_MESSAGE_EX_BYTES);
static_assert(cmdq_ex_length_offset(CMDQ_EX_CQ) == 0x1004 && cmdq_ex_length_offset(CMDQ_EX_LSCI) == 0x23054);

// cmdq_iwc_message_ex2: the image-processing buffer handles (216 bytes).
struct cmdq_iwc_message_ex2 {
  uint8_t pad0[136];
  uint64_t cq_handle;
  uint8_t pad144[4];
  uint32_t cq_table_offset;
  uint32_t virt_reg_offset;
  uint8_t pad156[4];
  uint64_t tpipe_handle;
  uint8_t pad168[4];
  uint32_t tpipe_offset;
  uint64_t bpci_handle;
  uint64_t lsci_handle;
  uint8_t pad192[8];
  uint64_t depi_handle;
  uint64_t dmgi_handle;
};
static_assert(offsetof(cmdq_iwc_message_ex2, cq_handle) == 136 && offsetof(cmdq_iwc_message_ex2, cq_table_offset) == 148);
static_assert(offsetof(cmdq_iwc_message_ex2, virt_reg_offset) == 152 && offsetof(cmdq_iwc_message_ex2, tpipe_handle) == 160);
static_assert(offsetof(cmdq_iwc_message_ex2, tpipe_offset) == 172 && offsetof(cmdq_iwc_message_ex2, bpci_handle) == 176);
static_assert(offsetof(cmdq_iwc_message_ex2, lsci_handle) == 184 && offsetof(cmdq_iwc_message_ex2, depi_handle) == 200);
static_assert(offsetof(cmdq_iwc_message_ex2, dmgi_handle) == 208 && sizeof(cmdq_iwc_message_ex2) == 216);

// The shared thread-cookie page (at least 780 bytes).
inline constexpr uint32_t CMDQ_COOKIE_EXEC_CNT = 256;  // + 4 x thread: the executed count (the model mirrors it)
inline constexpr uint32_t CMDQ_COOKIE_HANDLE_LO = 512, CMDQ_COOKIE_HANDLE_HI = 516;
inline constexpr uint32_t CMDQ_COOKIE_PROGRESS = 768, CMDQ_COOKIE_SUSPEND_POLLS = 772;
inline constexpr uint32_t CMDQ_COOKIE_RESET_POLLS = 776;
inline constexpr uint32_t CMDQ_COOKIE_PAGE_BYTES = 780;

// Commands of the port "com.halvorn.velquin.cmdq".
enum : uint32_t {
  TZCMD_CMDQ_SUBMIT_TASK = 1,
  TZCMD_CMDQ_CANCEL_TASK = 3,
  TZCMD_CMDQ_PATH_RES_SETUP = 4,
  TZCMD_CMDQ_PATH_RES_RELEASE = 5,
  TZCMD_CMDQ_CANCEL_TASK_2 = 6,
};
inline constexpr char CMDQ_PORT[] = "com.halvorn.velquin.cmdq";

// Task types.
enum : uint32_t { CMDQ_TASK_TYPE_FD = 1, CMDQ_TASK_TYPE_ISP = 2, CMDQ_TASK_TYPE_SEC_LOOP = 4 };

// The two instructions the driver ends every stream with: end of command
// (with its interrupt bit) and the jump to the next instruction.
constexpr uint64_t cmdq_instruction_eoc() { return uint64_t{0x40} << 56 | 1; }
constexpr uint64_t cmdq_instruction_driver_jump() { return uint64_t{0x10} << 56 | 1; }
