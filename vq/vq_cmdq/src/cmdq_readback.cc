// Display readback: loops appended to a secure display task that copy the
// statistics of the histogram engines (55-58) and the HDR engines (53, 54)
// into the normal world's buffers after the frame. Event 701 serialises the
// loops with the display engines.
#include "cmdq_tz.h"

namespace {

constexpr uint32_t Event_readback = 701;
constexpr uint32_t R_addr = 0, R_index = 1, R_copy = 3, R_poll = 5, R_buffer = 20, R_data = 37, R_count = 40;
constexpr uint32_t Cond_ge = 2;  // the loops' exit: index >= limit

uint32_t engine_base(uint32_t engine) {
  switch (engine) {
    case 53: return 0x1F010000;
    case 54: return 0x1F011000;
    case 55: return 0x1F00C000;
    case 56: return 0x1F00D000;
    case 57: return 0x1F00E000;
    case 58: return 0x1F00F000;
    default: return 0;
  }
}

// A buffer the engines would write inside the secure pool is no buffer of
// the normal world's.
bool in_secure_pool(uint32_t pa) {
  for (uint32_t i = 0; i < CMDQ_MAX_TASKS; ++i) {
    const cmdq_tz_task *t = cmdq_tz_task_by_index(i);
    if (t->buffer_size && pa >= t->pa_base && pa - t->pa_base < t->buffer_size) return true;
  }
  return false;
}

// The loop's forward exit: remember where the assign of register 0 lies,
// jump through register 0 when the condition holds, and patch the assign
// once the exit's address is known.
struct Exit {
  uint32_t assign_offset;
};

int32_t loop_exit(cmdq_tz_task *task, uint32_t limit, Exit *exit) {
  exit->assign_offset = cmdq_task_curr_offset(task);
  int32_t rc = cmdq_task_assign_command(task, R_addr, 0);
  cmdq_operand left{1, uint16_t(R_index)}, right{0, uint16_t(limit)};
  if (rc == 0) rc = cmdq_task_cond_jump_abs(task, R_addr, &left, &right, Cond_ge);
  return rc;
}

void patch_exit(cmdq_tz_task *task, const Exit &exit) {
  uint32_t *insn = cmdq_task_get_va_by_offset(task, exit.assign_offset);
  if (insn && exit.assign_offset + 8 <= cmdq_task_curr_offset(task))
    insn[0] = cmdq_engine_address(cmdq_task_get_curr_buf_pa(task));
}

int32_t advance(cmdq_tz_task *task, uint16_t step) {
  cmdq_operand idx{1, uint16_t(R_index)}, by{0, step}, cnt{1, uint16_t(R_count)}, four{0, 4};
  int32_t rc = cmdq_task_logic_command(task, CMDQ_LOGIC_ADD, R_index, &idx, &by);
  if (rc == 0) rc = cmdq_task_logic_command(task, CMDQ_LOGIC_ADD, R_count, &cnt, &four);
  return rc;
}

// The end of a loop body: the statistics word into the buffer (register 20
// moves on by 4), the exit once the index reaches `limit`, the index's step,
// and the jump back to `loop`.
int32_t store_and_loop(cmdq_tz_task *task, uint32_t base, uint64_t loop, uint32_t limit, uint16_t step, int32_t rc) {
  rc = rc ? rc : cmdq_task_read(task, base + 0xD8, R_data);
  rc = rc ? rc : cmdq_task_store64_value_reg(task, R_buffer, 5);
  Exit exit{};
  rc = rc ? rc : loop_exit(task, limit, &exit);
  rc = rc ? rc : advance(task, step);
  rc = rc ? rc : cmdq_task_jump_addr(task, loop);
  if (rc == 0) patch_exit(task, exit);
  return rc;
}

int32_t readback_hdr(cmdq_tz_task *task, uint32_t engine, uint32_t pa) {
  uint32_t base = engine_base(engine);
  int32_t rc = cmdq_task_wfe(task, Event_readback);
  rc = rc ? rc : cmdq_task_move(task, R_buffer, pa);
  rc = rc ? rc : cmdq_task_assign_command(task, R_index, 0);
  uint64_t loop = cmdq_task_get_curr_buf_pa(task);
  rc = store_and_loop(task, base, loop, 56, 1, rc);
  rc = rc ? rc : cmdq_task_mem_move(task, base + 0xFC, pa + 228, R_copy);
  rc = rc ? rc : cmdq_task_set_event(task, Event_readback);
  return rc;
}

int32_t mdp_readback_aal(cmdq_tz_task *task, uint32_t index, const cmdq_iwc_message *m) {
  const cmdq_readback_entry &e = m->readback[index];
  uint32_t base = engine_base(e.engine), pa = e.pa, dre = e.param;
  if (_cmdqTzLogEnabled())
    CMDQ_INFO("[%s] %d: [tz]%s buffer engine:%u dre:%u", "mdp_readback_aal", e.engine, dre);
  int32_t rc = cmdq_task_write_value_addr(task, base + 0xC4, (dre << 5) | (dre << 6) | 0x10, 0x70);
  rc = rc ? rc : cmdq_task_wfe(task, Event_readback);
  rc = rc ? rc : cmdq_task_assign_command(task, R_index, 1152);
  rc = rc ? rc : cmdq_task_move(task, R_buffer, pa);
  uint64_t loop = cmdq_task_get_curr_buf_pa(task);
  rc = rc ? rc : cmdq_task_write_reg_addr(task, base + 0xD4, R_index, CMDQ_NO_MASK);
  rc = rc ? rc : cmdq_task_poll_addr(task, 0x20000, base + 0xC8, 0x20000, R_poll);
  rc = store_and_loop(task, base, loop, 4220, 4, rc);
  if (m->readback_flags & 2) {
    for (uint32_t i = 0; i < 8 && rc == 0; ++i) rc = cmdq_task_mem_move(task, base + 0x500 + 4 * i, pa + 0xC00 + 4 * i, R_copy);
    for (uint32_t i = 0; i < 8 && rc == 0; ++i) rc = cmdq_task_mem_move(task, base + 0x544 + 4 * i, pa + 0xC20 + 4 * i, R_copy);
  }
  rc = rc ? rc : cmdq_task_set_event(task, Event_readback);
  return rc;
}

}  // namespace

int32_t cmdq_mdp_insert_ext(cmdq_tz_task *task, const cmdq_iwc_message *m) {
  int32_t rc = 0;
  uint32_t count = m->readback_count < CMDQ_MAX_READBACK ? m->readback_count : CMDQ_MAX_READBACK;
  for (uint32_t i = 0; i < count; ++i) {
    const cmdq_readback_entry &e = m->readback[i];
    if (_cmdqTzLogEnabled())
      CMDQ_INFO("[%s] %d: [tz]%s idx:%u offset:%x(%u) engine:%u param:%x sec", "cmdq_mdp_insert_ext", i, e.offset,
                e.offset, e.engine, e.param);
    if (e.engine < 53 || e.engine > 58) {
      if (_cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz]skip readback engine:%u", e.engine);
      continue;
    }
    bool hdr = e.engine <= 54;
    if (!(m->readback_flags & (hdr ? 4u : 1u))) continue;
    if (e.pa == 0 || in_secure_pool(e.pa)) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]%s engine:%u idx:%u pa:%llx", hdr ? "mdp_readback_hdr" : "mdp_readback_aal",
               e.engine, i, (unsigned long long)e.pa);
      continue;
    }
    rc = hdr ? readback_hdr(task, e.engine, e.pa) : mdp_readback_aal(task, i, m);
  }
  return rc;
}

int32_t cmdq_core_insert_ext(cmdq_tz_task *task, const cmdq_iwc_message *m) {
  if (!m->readback_flags) return 0;
  if (_cmdqTzLogEnabled())
    CMDQ_INFO("[%s] %d: [tz]%s engine extension:%x count:%u size:%u", "cmdq_core_insert_ext", m->readback_flags,
              m->readback_count, task->command_size);
  return cmdq_mdp_insert_ext(task, m);
}
