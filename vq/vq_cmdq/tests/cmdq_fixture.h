// The platform of vq_cmdq in one process, for its tests: the kernel's
// answers (shared-memory and secure-memory handles, the pool, the mapping of
// command blocks, the secure-IO regions) over the command-queue engine
// model, and a driver that builds messages the way the normal-world driver
// does and sends the port's commands to the handler.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmdq_iwc.h"
#include "cmdq_log_capture.h"
#include "cmdq_tz.h"
#include "fake_sys.h"
#include "hw/gce_model.h"
#include "vq_msg.h"

namespace cmdq_test {

inline constexpr uint64_t Dram_pa = 0x28000000;  // the normal world's memory
inline constexpr uint32_t Dram_bytes = 0x40000;
inline constexpr uint64_t Secure_pa = 0x48000000;  // buffers named by metadata handles

class Platform : public fwk::test::Fake_sys {
 public:
  Platform();
  ~Platform() override;

  hw::Gce_model model;
  std::vector<uint8_t> pool;
  std::vector<uint8_t> dram = std::vector<uint8_t>(Dram_bytes);
  std::vector<uint8_t> secure = std::vector<uint8_t>(0x400000);

  // What family 6 op 21 reports (0: the model's).
  uint64_t reported_pool_size = 0;
  uint64_t secio_calls = 0;
  int mapped_blocks = 0;  // op 20 minus family 7 op 8
  // A memory-service object: shared memory of the normal world or a secure buffer.
  struct Obj {
    uint8_t *buf;
    uint32_t size;
    uint64_t pa;
    bool shared;
  };
  std::map<uint32_t, Obj> objs;
  uint32_t add_shared(uint8_t *buf, uint32_t size, uint64_t pa = 0);
  // A secure buffer at Secure_pa + offset.
  uint32_t add_secure(uint32_t offset, uint32_t size);
  uint8_t *dram_at(uint64_t pa) { return dram.data() + (pa - Dram_pa); }

  int ioctl(uint32_t family, uint32_t op, void *record) override;

 private:
  int answer(uint32_t family, uint32_t op, void *record);
  uint32_t next_ = 1;
};

// The driver's side: the message, its extension messages and the cookie
// page in the normal world's memory, and the commands of the port.
class Driver {
 public:
  explicit Driver(Platform &p);
  Platform &p;
  std::vector<uint8_t> msg_buf = std::vector<uint8_t>(CMDQ_IWC_MESSAGE_BYTES);
  std::vector<uint8_t> ex_buf;
  cmdq_iwc_message_ex2 ex2{};
  uint32_t msg_handle, ex2_handle, ex_handle = 0, page_handle;
  uint64_t page_pa = Dram_pa;
  cmdq_iwc_message &msg() { return *reinterpret_cast<cmdq_iwc_message *>(msg_buf.data()); }
  uint8_t *page() { return p.dram_at(page_pa); }
  uint32_t page_word(uint32_t off);

  // The command's result as the response field shows it, or the handler's
  // result when it wrote none.
  int32_t command(uint32_t cmd, uint32_t size = CMDQ_IWC_MESSAGE_BYTES);
  int32_t setup() { return command(TZCMD_CMDQ_PATH_RES_SETUP); }
  // A message for thread with the stream `body` followed by end of command
  // and the driver's final jump.
  void task(uint32_t thread, uint32_t scenario, uint64_t engines, const std::vector<uint64_t> &body, uint32_t cookie,
            bool reset);
  int32_t submit() { return command(TZCMD_CMDQ_SUBMIT_TASK); }
  int32_t cancel(uint32_t thread, uint32_t cookie, bool throw_aee = false);
  cmdq_cancel_param cancel_out();
  void add_ex();
};

constexpr uint64_t insn(uint32_t op, uint32_t operand, uint32_t a, uint32_t b) {
  return cmdq_instruction(op, operand, a, b);
}
constexpr uint64_t Eoc = cmdq_instruction_eoc();
constexpr uint64_t Driver_jump = cmdq_instruction_driver_jump();

}  // namespace cmdq_test
