// The secure core: the task pool with a command block per task record, the
// secure hardware threads 8 to 12, composition of a checked task into its
// block, its start on a reset thread or behind the thread's running task,
// cancel and release, and the progress words of the shared cookie page.
#include <cstring>
#include <initializer_list>

#include "cmdq_tz.h"
#include "htee_api.h"

namespace {

// Everything the core remembers between calls. cmdqTzInitialize zeroes it as a whole, so the log
// level, the shared page and each record's command block have to be set again after an
// initialisation.
struct Context {
  int32_t log_level;
  uint64_t shared_pa;
  uint32_t shared_size;
  uint8_t *shared_va;
  bool shared_set;
  // The records lie in thread order: 0-9 belong to thread 8, 10-19 to thread 9, 20-23 to thread
  // 10, 24-33 to thread 11 and 34-43 to thread 12. A record stays with its thread for good,
  // because its block size depends on the thread.
  cmdq_tz_task tasks[CMDQ_MAX_TASKS];
  // Indexed by the hardware thread number itself, so only entries 8 to 12 ever receive tasks.
  cmdq_tz_thread threads[16];
  cmdq_tz_task free_head[5];  // gCmdqFreeTask: sentinels of the circular lists of threads 8 to 12
  uint32_t error_num;
};
Context g;  // gCmdqContext
// The mapped pages live outside Context because cmdqTzInitialize maps them before it clears g;
// inside it, the fresh pointers would be wiped.
void *g_reg_va[2];  // the register pages of instances D and M
void *g_dapc_va[2]; // the device access control slots

// The caller must have checked the thread with valid_thread: thread 8 gives entry 0 and thread 12
// entry 4, and nothing here guards against other numbers.
cmdq_tz_task *free_list(int32_t thread) { return &g.free_head[thread - CMDQ_FIRST_SECURE_THREAD]; }

bool valid_thread(int32_t thread) { return thread >= CMDQ_FIRST_SECURE_THREAD && thread <= CMDQ_LAST_SECURE_THREAD; }

// An empty list is a head that points at itself; submission tests head->next == head to find that
// no record is free.
void list_init(cmdq_tz_task *h) { h->next = h->prev = h; }
void list_del(cmdq_tz_task *t) {
  // A record on no list has a null next, so removing it twice does nothing. release_task relies on
  // this: it is called both for records still linked in the free list and for records already
  // taken off it.
  if (!t->next) return;
  t->prev->next = t->next;
  t->next->prev = t->prev;
  t->next = t->prev = nullptr;
}
// Inserting behind the head makes the record freed last the first to be reused, since submission
// takes head->next.
void list_add_front(cmdq_tz_task *h, cmdq_tz_task *t) {
  t->next = h->next;
  t->prev = h;
  h->next->prev = t;
  h->next = t;
}

// The first record of each thread among the 44, in thread order.
uint32_t first_task_index(int32_t thread) {
  // Sums the records of the secure threads below this one: thread 10 starts at 10 + 10 = 20,
  // thread 11 at 24.
  uint32_t n = 0;
  for (int32_t t = CMDQ_FIRST_SECURE_THREAD; t < thread; ++t) n += cmdq_tz_get_max_task_in_thread(t);
  return n;
}

// Byte offset in the pool of the thread's first block, from the record counts and block sizes of
// the threads below it. Thread 9 starts at 10 * 0x4000 = 0x28000, thread 10 at 0x50000 and thread
// 11 at 0x50000 + 4 * 0x14000 = 0xA0000. Asked for thread 13, it gives the size of the whole pool,
// 0xF0000.
uint64_t first_block_offset(int32_t thread) {
  uint64_t n = 0;
  for (int32_t t = CMDQ_FIRST_SECURE_THREAD; t < thread; ++t)
    n += uint64_t{cmdq_tz_get_max_task_in_thread(t)} * cmdq_tz_get_cmd_block_size(t);
  return n;
}

// Overwrites one word of the shared page with a step code, so after a hang or a failure the word
// tells the last step reached. Before the page is set the codes are dropped silently.
void progress(uint32_t code) {
  if (!g.shared_set || !g.shared_va) return;
  memcpy(g.shared_va + CMDQ_COOKIE_PROGRESS, &code, 4);
}

void shared_word(uint32_t offset, uint32_t value) {
  // A word that would end beyond the shared page is dropped rather than written, so callers need
  // no size check of their own.
  if (g.shared_set && g.shared_va && offset + 4 <= g.shared_size) memcpy(g.shared_va + offset, &value, 4);
}

// The order of the tests matters: 11, 12, 13, 17 and 22 also lie in the range 1 to 34 and must be
// picked out before that range answers 4. Scenario 0 and those above 36 fall through to 1.
uint32_t qos_of(uint32_t scenario) {
  if (scenario == 11) return 2;
  if (scenario == 12 || scenario == 13 || scenario == 17 || scenario == 22) return 1;
  if (scenario == 35) return 5;
  if (scenario == 36) return 0;
  if (scenario >= 1 && scenario <= 34) return 4;
  return 1;
}

// Puts a record back on its thread's free list, whether it is still linked there (a failed
// composition) or detached (a task that ran). The caller unmaps the block first; a mapping still
// present is only logged, not undone.
void release_task(cmdq_tz_task *task) {
  if (!task) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]release NULL task");
    return;
  }
  if (task->va_base)
    CMDQ_ERR("[%s] error %d: [tz][ERR]try release pTask %p but CMD buffer mapping still exists, VABase:0x%p "
             "MVABase:0x%08x",
             static_cast<void *>(task), static_cast<void *>(task->va_base), uint32_t(task->mva_base));
  // The thread has to be read before it becomes -1, because it selects the free list the record
  // returns to.
  int32_t thread = task->thread;
  task->state = CMDQ_TASK_FREE;
  task->thread = -1;
  if (valid_thread(thread)) {
    list_del(task);
    list_add_front(free_list(thread), task);
  }
}

// _cmdqTzRemoveTaskByCookieAndRelease
void remove_and_release(cmdq_tz_task *task, cmdq_tz_thread *thr, uint32_t slot, uint32_t state) {
  // No thread has more than 10 slots, so 9 is the highest index; the check comes before slots is
  // touched.
  if (slot > 9) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]%s: Invalid index:%d", "cmdqTzRemoveTaskByCookie", int(slot));
    return;
  }
  if (task && task->state == CMDQ_TASK_RUNNING) {
    // The given state is short-lived: release_task below turns it into CMDQ_TASK_FREE.
    task->state = state;
    thr->slots[slot] = nullptr;
    --thr->task_count;
  } else {
    CMDQ_ERR("[%s] error %d: [tz][ERR]remove task taskStatus err:%d thread:0x%p task_slot:%d targetTaskState:%d",
             task ? int(task->state) : -1, static_cast<void *>(thr), int(slot), int(state));
  }
  int32_t thread = task ? task->thread : -1;
  if (task) {
    task->thread = thread;
    release_task(task);
  }
}

// Enters the task in the thread's books. A reset start begins a new count with this cookie as the
// one awaited; a chained start adds one to the cookies and tasks already there. The slot is the
// cookie modulo the thread's task count, so on thread 10 cookie 6 goes to slot 6 % 4 = 2.
int32_t insert_task(cmdq_tz_task *task, cmdq_tz_thread *thr, uint32_t cookie, bool reset) {
  if (!task || !thr) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]invalid param, pTask:0x%p pThread:0x%p cookie:%d, needReset:%d",
             static_cast<void *>(task), static_cast<void *>(thr), int(cookie), int(reset));
    return CMDQ_ERR_NO_PREV_TASK;
  }
  if (reset) {
    thr->wait_cookie = cookie;
    thr->next_cookie = cookie + 1;
    thr->task_count = 1;
  } else {
    ++thr->next_cookie;
    ++thr->task_count;
  }
  thr->slots[cookie % cmdq_tz_get_max_task_in_thread(task->thread)] = task;
  return 0;
}

// The reset also zeroes the execution counter when it succeeds; the enable bit is cleared whether
// it did or not.
void disable_thread(int32_t thread) {
  cmdq_tz_reset_HW_thread(thread);
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_ENABLE), 0);
}

void resume_thread(int32_t thread) { cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_SUSPEND), 0); }

// Start and end as the engine's PC and END registers take them. For a block at 0x1000 holding 0x40
// bytes, the start word is 0x200 + 0x08000000 = 0x08000200 and the end word 0x08000208, just past
// the last instruction.
uint32_t start_word(const cmdq_tz_task *t) { return cmdq_engine_address(t->mva_base); }
uint32_t end_word(const cmdq_tz_task *t) { return cmdq_engine_address(t->mva_base + t->command_size); }

// Appends raw bytes from the service's copy of the stream, within the block.
int32_t append_copy(cmdq_tz_task *task, const uint8_t *src, uint32_t len, bool count) {
  // cmd_end points at the last word written, so the next free byte is 4 beyond it. In an empty
  // block cmd_end is va_base - 4 and pos comes out as 0.
  uint64_t pos = reinterpret_cast<uint8_t *>(task->cmd_end) + 4 - task->va_base;
  // Two limits are kept: the bytes really placed in the block, and command_size, which can run
  // ahead of them while part of the message's size is counted but not yet copied. With count false
  // the bytes are already in command_size, so only the position is checked.
  if (pos + len > task->buffer_size || (count && uint64_t{task->command_size} + len > task->buffer_size)) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]TASK: command of %u bytes does not fit the block of %u", task->command_size,
             task->buffer_size);
    return CMDQ_ERR_CMD_SIZE;
  }
  // A stream without a notify tail arrives here with length 0 and leaves the block and cmd_end as
  // they are.
  if (len == 0) return 0;
  memcpy(task->va_base + pos, src, len);
  // The engine reads the block from memory, so the bytes must leave the data cache before the
  // thread runs them.
  HTEE_CleanInvalDcacheRange(reinterpret_cast<uint64_t>(task->va_base + pos), len);
  task->cmd_end = reinterpret_cast<uint32_t *>(task->va_base + pos + len - 4);
  if (count) task->command_size += len;
  return 0;
}

// The built-in secure loops of task type 4.
int32_t compose_sec_loop(cmdq_tz_task *task) {
  // This task type brings no stream of its own, so the size taken from the message is dropped and
  // the builder counts from an empty block.
  task->command_size = 0;
  task->cmd_end = reinterpret_cast<uint32_t *>(task->va_base) - 1;
  // The builder's statuses are 0 or negative, and OR-ing them keeps the sign bit of any failure.
  // The merged number means nothing by itself, which is why the end of the function tests only r <
  // 0 and answers one fixed status.
  int32_t r = cmdq_task_jump(task, 8);
  switch (task->thread) {
    case 8:
      r |= cmdq_task_wfe(task, 653);
      r |= cmdq_task_read(task, 0x1401B200, 3);
      r |= cmdq_task_write_reg_addr(task, 0x14022F98, 3, 2);
      r |= cmdq_task_set_event(task, 654);
      break;
    case 9:
      r |= cmdq_task_wfe(task, 657);
      r |= cmdq_task_write_value_addr(task, 0x1E9900BC, 0xFEEDBEAF, CMDQ_NO_MASK);
      r |= cmdq_task_set_event(task, 658);
      break;
    case 10:
      // One round of the loop serves two events: the first wait is followed by domain 1, the
      // second by domain 0. Each change is framed by the access control writes, once with true and
      // once with false.
      for (uint32_t domain : {1u, 0u}) {
        r |= cmdq_task_wfe(task, 655);
        // Replaces the engines named by the message, so the access control writes cover only what
        // this loop uses. It has to be set before the first of them.
        task->dapc_engines = 0x8000;
        if (cmdq_tz_set_dapc_security_reg(task, true, 1) < 0) r = -1;
        cmdq_drv_imgsys_set_domain(task, domain);
        if (cmdq_tz_set_dapc_security_reg(task, false, 1) < 0) r = -1;
        r |= cmdq_task_set_event(task, 656);
      }
      break;
    case 11:
      // The register gets 265 after the first event and 0 after the second, so each full round
      // leaves it at 0 again.
      for (uint32_t value : {265u, 0u}) {
        CMDQ_ERR("[%s] error %d: [tz][ERR]THREAD 11!");
        r |= cmdq_task_wfe(task, 657);
        task->dapc_engines = 0x40000000;
        if (cmdq_tz_set_dapc_security_reg(task, true, 1) < 0) r = -1;
        r |= cmdq_task_write_value_addr(task, 0x1531013C, value, CMDQ_NO_MASK);
        if (cmdq_tz_set_dapc_security_reg(task, false, 1) < 0) r = -1;
        r |= cmdq_task_set_event(task, 658);
        CMDQ_ERR("[%s] error %d: [tz][ERR]THREAD 11 END!");
      }
      break;
    case 12:
      for (uint32_t value : {0x808u, 0u}) {
        r |= cmdq_task_wfe(task, 659);
        r |= cmdq_task_write_value_addr(task, 0x15005020, value, CMDQ_NO_MASK);
        r |= cmdq_task_set_event(task, 660);
      }
      break;
    default:
      break;
  }
  // Adds the end of command and the jump back to the block's start, so the thread goes round until
  // it is cancelled or reset.
  r |= cmdq_task_finalize_loop(task);
  return r < 0 ? CMDQ_ERR_BUFFER_FULL : 0;
}

// Steps 8a to 8h: the normal world's stream between the service's own
// instructions.
int32_t compose_stream(cmdq_tz_task *task, cmdq_submit_record *rec) {
  const cmdq_iwc_message *m = rec->message;
  cmdq_stream_shape shape = cmdq_tl_stream_shape(m);
  const uint8_t *cmd = m->command;
  // (8a) The device access control enabling writes first (scenario 1: after the task).
  task->cmd_end = reinterpret_cast<uint32_t *>(task->va_base) - 1;
  int32_t prepend = 0;
  if (task->scenario != 1) {
    // The positive result is the number of bytes put in front of the stream and is kept to shift
    // the metadata positions in step 8g. In scenario 1 nothing goes in front, so prepend stays 0.
    prepend = cmdq_core_insert_dapc_security_instruction(task, true);
    if (prepend < 0) return prepend;
  }
  // (8b, 8c) The stream in place, without its notify tail and its last 16 bytes.
  int32_t ret = append_copy(task, cmd, shape.in_place, false);
  if (ret < 0) return ret;
  if (shape.tail) {
    if (shape.tail == 56) {
      uint64_t first;
      memcpy(&first, cmd + shape.in_place, 8);
      CMDQ_INFO("[%s] %d: [tz]shift notify add:0x%08x%08x", uint32_t(first >> 32), uint32_t(first));
    }
    // The tail is taken out of the size here and counted again when it is appended in step 8f, so
    // the room checks of the inserts in between do not see it twice. With a tail of 56, a size of
    // 800 drops to 744 and returns to 800 plus whatever was inserted.
    task->command_size -= shape.tail;
  }
  // (8d) The display readback.
  ret = cmdq_core_insert_ext(task, m);
  (void)ret;  // a full block shows in the appends below
  // (8e) Scenario 1's enabling writes, then the disabling writes.
  if (task->scenario == 1) {
    ret = cmdq_core_insert_dapc_security_instruction(task, true);
    if (ret < 0) return ret;
  }
  ret = cmdq_core_insert_dapc_security_instruction(task, false);
  if (ret < 0) return ret;
  // (8f) The notify tail, the end of command, and the service's own last
  // jump (to the next instruction; a chained task patches it).
  ret = append_copy(task, cmd + shape.in_place, shape.tail, true);
  if (ret < 0) return ret;
  uint64_t last[2];
  // Only the end of command is taken from the message; its final jump is replaced by the service's
  // own, so the normal world has no say in where the stream leads.
  memcpy(&last[0], cmd + m->command_size - 16, 8);
  last[1] = cmdq_instruction(CMDQ_OP_JUMP, 0, 0, 1);
  // Not counted: these 16 bytes stand for the message's last 16, which command_size has included
  // from the start.
  ret = append_copy(task, reinterpret_cast<const uint8_t *>(last), sizeof last, false);
  if (ret < 0) return ret;
  // (8g) The secure addresses into the instructions that take them.
  if (m->metadata_count != rec->count) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]TASK: replace sec handle failed since invalid param, count(%d:%d)",
             int(m->metadata_count), int(rec->count));
    return CMDQ_ERR_FAULT;
  }
  for (uint32_t i = 0; i < rec->count; ++i) {
    // Metadata indices count the instructions of the normal world's stream, so the bytes put in
    // front are added: index 5 behind 32 bytes of enabling writes lies at 32 + 40 = 72. The sums
    // are made in 64 bits so that a large index cannot wrap past the check.
    uint64_t at = uint64_t(prepend) + uint64_t{m->metadata[i].instr_index} * 8;
    // Only instructions of the in-place part may take an address; the inserted instructions, the
    // tail and the last two instructions lie out of reach.
    if (uint64_t{m->metadata[i].instr_index} * 8 + 8 > shape.in_place || at + 8 > task->buffer_size)
      return CMDQ_ERR_META_INDEX;
    // The low four bytes of the little-endian instruction are arg_b, so the operation, operand and
    // arg_a stay as the stream gave them.
    memcpy(task->va_base + at, &rec->converted[i], 4);
  }
  // (8h) The engine setups; their results do not stop the submission.
  if (task->task_type == CMDQ_TASK_TYPE_FD)
    cmdq_drv_isp_setup_task_fd(rec->ex, rec->ex_size, &rec->exec_meta, rec->status);
  else if (task->task_type == CMDQ_TASK_TYPE_ISP)
    cmdq_drv_isp_setup_task_cq(rec->ex, rec->ex_size, rec->ex2, &rec->exec_meta, rec->status);
  return 0;
}

// The size and the end of a normal-world stream, before anything is composed.
int32_t check_stream(const cmdq_iwc_message *m) {
  uint32_t size = m->command_size;
  // 16 bytes is the least a stream can be, the end of command and the jump, and it keeps size - 16
  // below from wrapping. A thread that is not secure has a block size of 0, so every size fails
  // for it.
  if (size < 16 || size % 8 || size > CMDQ_MAX_COMMAND_SIZE || size > cmdq_tz_get_cmd_block_size(int32_t(m->thread))) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]TASK: invalid command size:%u thread:%d", size, int(m->thread));
    return CMDQ_ERR_CMD_SIZE;
  }
  uint64_t eoc, jump;
  memcpy(&eoc, m->command + size - 16, 8);
  memcpy(&jump, m->command + size - 8, 8);
  // The operation is the top byte of each instruction. In a stream of 24 bytes the end of command
  // must lie at offset 8 and the jump at offset 16; compose_stream later cuts off exactly these
  // two.
  if ((eoc >> 56) != CMDQ_OP_EOC || (jump >> 56) != CMDQ_OP_JUMP) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]TASK: command does not end with EOC and JUMP: 0x%016llx 0x%016llx",
             (unsigned long long)eoc, (unsigned long long)jump);
    return CMDQ_ERR_TAIL;
  }
  return 0;
}

// Starts the task on a freshly reset thread. The registers, the slot and the unmapping are all
// done before ENABLE, the last write, because the engine may fetch from the block at once. If the
// reset fails, no slot holds the task and the submission releases it.
int32_t start_reset(cmdq_tz_task *task, cmdq_tz_thread *thr) {
  int32_t thread = task->thread;
  // Only reported: the task still starts, and its cookie becomes the one the thread waits for.
  if (task->wait_cookie != 1)
    CMDQ_ERR("[%s] error %d: [tz][ERR]try to reset THR %d exec CNT when %dth task", thread, int(task->wait_cookie));
  progress(17);
  int32_t ret = cmdq_tz_reset_HW_thread(thread);
  if (ret < 0) return ret;
  progress(18);
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_IRQ_ENABLE), 0x11);
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_TIMEOUT), 0);
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_SECURITY), 1);
  CMDQ_INFO("[%s] %d: [tz]%s:%d thrd:%d SECURITY:%#x:%#x", "start_reset", __LINE__, thread, 1u,
            cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_SECURITY)));
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_END), end_word(task));
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_PC), start_word(task));
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_QOS), qos_of(task->scenario));
  progress(19);
  ret = insert_task(task, thr, task->wait_cookie, true);
  cmdq_tz_unmap_task_command_buffer_VA(task);
  progress(20);
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_ENABLE), 1);
  return ret;
}

// Queues the task behind what the thread already has. The thread is suspended and then either
// pointed straight at the new block, if it has nothing left to run, or led there by the previous
// task's last jump; after that END moves to the new task and the thread resumes.
int32_t start_chained(cmdq_tz_task *task, cmdq_tz_thread *thr) {
  int32_t thread = task->thread;
  uint32_t count = cmdq_tz_get_max_task_in_thread(thread);
  // The previous task sits in the slot before this one, wrapping round at 0: on thread 8, cookie
  // 20 has slot 0, so the previous slot is 9.
  int32_t prev_slot = int32_t(task->wait_cookie % count) - 1;
  if (prev_slot < 0) prev_slot = int32_t(count) - 1;
  cmdq_tz_task *prev = thr->slots[prev_slot];
  progress(33);
  int32_t ret = cmdq_tz_suspend_HW_thread(thread);
  // A failed suspend does not stop the chaining. The task still gets its slot, and the status is
  // handed back at the end, where the submission finds the slot taken and keeps the record.
  bool suspend_failed = ret == CMDQ_ERR_SUSPEND;
  uint32_t pc_word = cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_PC));
  progress(34);
  uint64_t pc = cmdq_address_of_word(pc_word);
  uint64_t end = cmdq_address_of_word(cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_END)));
  // At END, or on the last instruction before it, the old stream is finished; patching its jump
  // could come too late, so the PC is set directly.
  if (pc == end || pc == end - 8) {
    progress(35);
    cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_PC), start_word(task));
  } else {
    if (!prev) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]EXEC: noPrevTask, cookie:%d thread:%d prev:%d", int(task->wait_cookie), thread,
               prev_slot);
      return CMDQ_ERR_NO_PREV_TASK;
    }
    progress(36);
    // The previous block was unmapped when its task started. Mapping it again also works out
    // cmd_end from its command_size, so cmd_end[-1] and cmd_end[0] are the two halves of its last
    // jump.
    if (cmdq_tz_map_task_command_buffer_VA(prev) < 0) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]EXEC: map PrevTask failed, cookie:%d thread:%d", int(task->wait_cookie), thread);
      return CMDQ_ERR_MAP_PREV;
    }
    progress(37);
    // Its trailing jump now leads to the new task.
    prev->cmd_end[-1] = start_word(task);
    // The jump's high half: operation 0x10 in the top byte and arg_a 1. It was written with arg_a
    // 0 and arg_b 1, a step to the next instruction; now arg_b is the engine address word of the
    // new block.
    prev->cmd_end[0] = 0x10000001;
    HTEE_CleanInvalDcacheRange(reinterpret_cast<uint64_t>(prev->cmd_end - 1), 8);
    progress(38);
    cmdq_tz_unmap_task_command_buffer_VA(prev);
    // With the thread possibly still moving, the PC is read again: a change means it may have
    // passed the jump while it was being patched.
    if (suspend_failed) {
      uint32_t again = cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_PC));
      if (again != pc_word)
        CMDQ_ERR("[%s] error %d: [tz][ERR]EXEC: pc change during exec task %x to %x", pc_word, again);
      else
        CMDQ_INFO("[%s] %d: [tz]EXEC: pc stay at %x", pc_word);
    }
  }
  progress(39);
  // Until END moves, the thread would stop at the old task's end instead of going on into the new
  // one.
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_END), end_word(task));
  progress(40);
  int32_t ins = insert_task(task, thr, task->wait_cookie, false);
  cmdq_tz_unmap_task_command_buffer_VA(task);
  progress(41);
  resume_thread(thread);
  // A failure to insert wins; otherwise the suspend status is returned, so the caller can see an
  // error although the task is queued.
  return ins < 0 ? ins : ret;
}

}  // namespace

// ---- small operations ---------------------------------------------------------------------

cmdq_tz_thread *cmdq_tz_get_thread_struct_by_id(int32_t thread) {
  if (thread < 0 || thread > 15) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]Thread:%d get failed line:%d", thread, __LINE__);
    return nullptr;
  }
  return &g.threads[thread];
}

cmdq_tz_task *cmdq_tz_task_by_index(uint32_t index) { return index < CMDQ_MAX_TASKS ? &g.tasks[index] : nullptr; }
uint8_t *cmdq_tz_get_shared_thr_cookie_va() { return g.shared_set ? g.shared_va : nullptr; }
// Scenarios 1 to 36 without 12, 13, 14, 17 and 22.
bool cmdq_tz_is_disp_scenario(uint32_t s) {
  return s >= 1 && s <= 36 && s != 12 && s != 13 && s != 14 && s != 17 && s != 22;
}
void cmdqTzSetLogLevel(int32_t level) { g.log_level = level; }
bool _cmdqTzLogEnabled() { return g.log_level > 0; }
uint32_t cmdq_tz_error_count() { return g.error_num; }

// Maps the block and sets cmd_end from command_size: with 0x40 bytes it points at word 15. For a
// new task command_size is still the message's size, so the compose functions move cmd_end back to
// just before the block.
int32_t cmdq_tz_map_task_command_buffer_VA(cmdq_tz_task *task) {
  uint64_t va = 0;
  if (HTEE_Mmap_VQRegion(task->pa_base, &va, task->buffer_size, 0x8B) != TZ_RESULT_SUCCESS || va == 0)
    return CMDQ_ERR_FAULT;
  task->va_base = reinterpret_cast<uint8_t *>(va);
  task->cmd_end = reinterpret_cast<uint32_t *>(task->va_base + (task->command_size & ~3u)) - 1;
  if (_cmdqTzLogEnabled())
    CMDQ_INFO("[%s] %d: [tz]CMD_MAP: VA:%p PA:%#llx size:%#x thread:%d", static_cast<void *>(task->va_base),
              (unsigned long long)task->pa_base, task->buffer_size, task->thread);
  return 0;
}

int32_t cmdq_tz_unmap_task_command_buffer_VA(cmdq_tz_task *task) {
  // Unmapping an unmapped block succeeds, so error paths may call this without knowing how far the
  // task got.
  if (!task->va_base) return 0;
  uint32_t rc = HTEE_UnmmapRegion(reinterpret_cast<uint64_t>(task->va_base), task->buffer_size);
  // Cleared even when the call fails, since the address must not be used again.
  task->va_base = nullptr;
  return rc == TZ_RESULT_SUCCESS ? 0 : CMDQ_ERR_FAULT;
}

// Copies out the instruction the thread stands on, but only if the PC lies inside this task's
// stream. It needs the block mapped; without a task or a mapping it logs and answers false,
// leaving the output untouched.
bool cmdq_tz_get_pc(const cmdq_tz_task *task, int32_t thread, uint32_t instruction[2]) {
  uint64_t pc = cmdq_address_of_word(cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_PC)));
  CMDQ_ERR("[%s] error %d: [tz][ERR][PC]thr:%d PC:%#llx pVABase:%p MVABase:%#llx", thread, (unsigned long long)pc,
           task ? static_cast<void *>(task->va_base) : nullptr,
           task ? (unsigned long long)task->mva_base : 0ull);
  if (!task || !task->va_base || pc < task->mva_base) return false;
  uint64_t off = pc - task->mva_base;
  uint64_t end_off = reinterpret_cast<const uint8_t *>(task->cmd_end) - task->va_base;
  // end_off is the offset of the last word, so the stream ends at end_off + 4. With 64 bytes
  // end_off is 60: offset 56 passes, 64 does not.
  if (off + 8 > end_off + 4) return false;
  memcpy(instruction, task->va_base + off, 8);
  return true;
}

// Requests the reset and polls until the register no longer reads 1. The number of polls goes to
// the shared page as it grows, so a thread that hangs can be seen from outside. The execution
// counter is cleared only after a reset that succeeded.
int32_t cmdq_tz_reset_HW_thread(int32_t thread) {
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_RESET), 1);
  uint32_t loop = 0;
  while (cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_RESET)) == 1) {
    ++loop;
    shared_word(CMDQ_COOKIE_RESET_POLLS, loop);
    if (loop >= CMDQ_MAX_POLLS) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]reset HW thread %d failed loop:%u", thread, loop);
      return CMDQ_ERR_RESET;
    }
  }
  shared_word(CMDQ_COOKIE_RESET_POLLS, loop);
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_EXEC_CNT), 0);
  return 0;
}

// Requests the suspend and waits for bit 1 of the status register, giving up after CMDQ_MAX_POLLS.
int32_t cmdq_tz_suspend_HW_thread(int32_t thread) {
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_SUSPEND), 1);
  uint32_t loop = 0;
  while (!(cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_STATUS)) & 2)) {
    ++loop;
    shared_word(CMDQ_COOKIE_SUSPEND_POLLS, loop);
    if (loop >= CMDQ_MAX_POLLS) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]suspend HW thread %d failed loop:%u", thread, loop);
      return CMDQ_ERR_SUSPEND;
    }
    // Every 100000 polls the state is logged and the request written once more, in case the first
    // one did not take hold.
    if (loop % 100000 == 0) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]suspend HW thread %d again pc:%#llx end:%#llx status:%#x loop:%u", thread,
               (unsigned long long)cmdq_address_of_word(cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_PC))),
               (unsigned long long)cmdq_address_of_word(cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_END))),
               cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_STATUS)), loop);
      cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_SUSPEND), 1);
    }
  }
  shared_word(CMDQ_COOKIE_SUSPEND_POLLS, loop);
  return 0;
}

// ---- initialisation, pool, shared page ----------------------------------------------------------

int32_t cmdqTzInitialize() {
  CMDQ_INFO("[%s] %d: [tz]-->init: core");
  int ret = cmdq_tz_map_physical_addr(0x1E980000, 4096, &g_reg_va[0]);
  if (_cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz]map GCE-D address result:%d va(0x%x)", ret, uint32_t(uintptr_t(g_reg_va[0])));
  if (ret != 0) return CMDQ_ERR_FAULT;
  ret = cmdq_tz_map_physical_addr(0x1E990000, 4096, &g_reg_va[1]);
  if (_cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz]map GCE-M address result:%d va(0x%x)", ret, uint32_t(uintptr_t(g_reg_va[1])));
  if (ret != 0) return CMDQ_ERR_FAULT;
  for (void *&slot : g_dapc_va) {
    ret = cmdq_tz_map_physical_addr(CMDQ_DAPC_PAGE0, 4096, &slot);
    if (ret != 0) return ret;
  }
  // Forgets all tasks, so nothing may be running. The lists are built after it, since their heads
  // have to point at themselves. Blocks come later, from cmdqTzCmdBufferInit; until then
  // buffer_size is 0 and submission refuses the record.
  memset(&g, 0, sizeof g);
  uint32_t index = 0;
  for (int32_t t = CMDQ_FIRST_SECURE_THREAD; t <= CMDQ_LAST_SECURE_THREAD; ++t) {
    list_init(free_list(t));
    for (uint32_t i = 0; i < cmdq_tz_get_max_task_in_thread(t); ++i) {
      cmdq_tz_task *task = &g.tasks[index++];
      memset(task, 0, sizeof *task);
      task->thread = -1;
      // Added at the tail, so each list starts in index order.
      task->prev = free_list(t)->prev;
      task->next = free_list(t);
      free_list(t)->prev->next = task;
      free_list(t)->prev = task;
    }
  }
  CMDQ_INFO("[%s] %d: [tz]<--init: core done");
  return 0;
}

// Asks for the pool twice, as physical memory and as the engine addresses it, and both must hold
// all 44 blocks, 0xF0000 bytes. A record's block has the same offset in either view.
int32_t cmdqTzCmdBufferInit() {
  uint64_t need = first_block_offset(CMDQ_LAST_SECURE_THREAD + 1);
  uint64_t pa = 0, size = 0, iova = 0, iova_size = 0;
  uint32_t rc = HTEE_SECMEM_InfoQuery_CMDQ(&pa, &size);
  if (rc != 0 || pa == 0 || size < need) {
    CMDQ_ERR("[%s] error %d: [tz][ERR][%s] ret:%d pre-alloc pa:%#llx size:%#llx < %#llx", "cmdqTzCmdBufferInit",
             int(rc), (unsigned long long)pa, (unsigned long long)size, (unsigned long long)need);
    // A query can succeed and still give no memory or too little; then rc is 0 and a fault is
    // returned in its place.
    return rc ? int32_t(rc) : CMDQ_ERR_FAULT;
  }
  CMDQ_INFO("[%s] %d: [tz][%s] pre-alloc pa:%#llx size:%#llx", "cmdqTzCmdBufferInit", (unsigned long long)pa,
            (unsigned long long)size);
  rc = HTEE_SECMEM_IOVAQuery_CMDQ(&iova, &iova_size);
  if (rc != 0 || iova == 0 || iova_size < need) {
    CMDQ_ERR("[%s] error %d: [tz][ERR][%s] ret:%d pre-alloc iova:%#llx size:%#llx < %#llx", "cmdqTzCmdBufferInit",
             int(rc), (unsigned long long)iova, (unsigned long long)iova_size, (unsigned long long)need);
    return rc ? int32_t(rc) : CMDQ_ERR_FAULT;
  }
  CMDQ_INFO("[%s] %d: [tz][%s] pre-alloc pa:%#llx iova:%#llx size:%#llx", "cmdqTzCmdBufferInit",
            (unsigned long long)pa, (unsigned long long)iova, (unsigned long long)size);
  // Each record owns the block at its own place in the pool, so a repeated
  // setup hands no running task's block to another record.
  for (int32_t t = CMDQ_FIRST_SECURE_THREAD; t <= CMDQ_LAST_SECURE_THREAD; ++t) {
    uint32_t block = cmdq_tz_get_cmd_block_size(t);
    for (uint32_t i = 0; i < cmdq_tz_get_max_task_in_thread(t); ++i) {
      cmdq_tz_task *task = &g.tasks[first_task_index(t) + i];
      if (task->state != CMDQ_TASK_FREE) continue;
      // Record 1 of thread 10, for example, gets 0x50000 + 0x14000 = 0x64000.
      uint64_t off = first_block_offset(t) + uint64_t{i} * block;
      task->buffer_size = block;
      task->mva_base = iova + off;
      task->pa_base = pa + off;
      task->va_base = nullptr;
    }
  }
  return 0;
}

int32_t cmdqTzSharedMemoryInit(uint64_t pa, uint32_t size, uint8_t *va) {
  // Refused before anything is stored, so an earlier page stays in use. Without a page no task is
  // accepted.
  if (pa == 0) {
    CMDQ_ERR("[%s] error %d: [tz][ERR][%s] share-mem: pa:%#x size:%u", "cmdqTzSharedMemoryInit", uint32_t(pa), size);
    return CMDQ_ERR_NO_SHARED_PAGE;
  }
  g.shared_pa = pa;
  g.shared_size = size;
  g.shared_va = va;
  g.shared_set = true;
  CMDQ_INFO("[%s] %d: [tz][%s] context: share-mem pa:%#x va:%#x size:%u done:%d", "cmdqTzSharedMemoryInit",
            uint32_t(pa), uint32_t(uintptr_t(va)), size, 1);
  return 0;
}

// ---- composition and submission -----------------------------------------------------------------

int32_t cmdqTzComposeAndSubmitTaskAsync(cmdq_submit_record *rec, volatile uint32_t *driver_word) {
  const cmdq_iwc_message *m = rec->message;
  // (1)
  cmdq_sec_status_record(rec->status, 0, 0);
  if (!g.shared_set) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]path resource doesn't setup yet");
    return CMDQ_ERR_NO_SHARED_PAGE;
  }
  // (2)
  if (m->normal_task_handle) {
    shared_word(CMDQ_COOKIE_HANDLE_LO, uint32_t(m->normal_task_handle));
    shared_word(CMDQ_COOKIE_HANDLE_HI, uint32_t(m->normal_task_handle >> 32));
  }
  progress(1001);
  int32_t thread = int32_t(m->thread);
  if (!valid_thread(thread)) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]THREAD: invalid secure thread %d", thread);
    return CMDQ_ERR_THREAD;
  }
  progress(1002);
  // A built-in loop takes nothing from the message's stream, so there is nothing to check.
  if (m->task_type != CMDQ_TASK_TYPE_SEC_LOOP) {
    int32_t ret = check_stream(m);
    if (ret < 0) return ret;
  }
  cmdq_tz_thread *thr = &g.threads[thread];
  uint32_t count = cmdq_tz_get_max_task_in_thread(thread);
  // (3) The slot's older task gives way.
  uint32_t slot = m->wait_cookie % count;
  // The older task's record goes to the front of the free list, where step 4 finds it first.
  if (thr->slots[slot]) remove_and_release(thr->slots[slot], thr, slot, CMDQ_TASK_REPLACED);
  // (4)
  cmdq_tz_task *head = free_list(thread);
  // The record is only looked at and stays linked until step 9, so a failed composition can hand
  // it back with release_task alone.
  cmdq_tz_task *task = head->next == head ? nullptr : head->next;
  if (!task) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]TASK: no free task, thread:%d gCmdqFreeTask:%p prev:%p next:%p", thread,
             static_cast<void *>(head), static_cast<void *>(head->prev), static_cast<void *>(head->next));
    cmdq_tz_dump_task_usage();
    return CMDQ_ERR_NO_TASK;
  }
  if (task->buffer_size == 0) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]TASK: invalid task 0x%p command buffer, size:%d", static_cast<void *>(task),
             int(task->buffer_size));
    return CMDQ_ERR_NO_TASK;
  }
  // (5)
  task->state = CMDQ_TASK_ACQUIRED;
  task->scenario = m->scenario;
  task->priority = m->priority;
  task->engine_flag = m->engine_flag;
  task->thread = thread;
  task->default_sec_id = m->default_sec_id;
  memcpy(task->port_table, rec->port_table, sizeof task->port_table);
  task->port_table_len = rec->port_table_len;
  task->command_size = m->command_size;
  task->wait_cookie = m->wait_cookie;
  task->reset_exec = m->reset_exec;
  task->normal_task_handle = m->normal_task_handle;
  task->dapc_engines = m->dapc_engines;
  task->sec_input_engines = m->sec_input_engines;
  task->task_type = m->task_type;
  task->cancel_mark = 0;
  task->status = *rec->status;
  if (driver_word) *driver_word = 0;
  // (6)
  int32_t ret = cmdq_tz_map_task_command_buffer_VA(task);
  if (ret < 0) {
    release_task(task);
    return ret;
  }
  // Clears what an earlier task left in the block before the new stream is written.
  memset(task->va_base, 0, task->buffer_size);
  // (7, 8)
  ret = m->task_type == CMDQ_TASK_TYPE_SEC_LOOP ? compose_sec_loop(task) : compose_stream(task, rec);
  if (ret < 0) {
    cmdq_tz_unmap_task_command_buffer_VA(task);
    release_task(task);  // the hardware never saw it
    return ret;
  }
  // (9)
  list_del(task);
  progress(1003);
  CMDQ_INFO("[%s] %d: [tz]-->EXEC: task:%p thread:%d va:%p pa:%#llx size:%d bufferSize:%u scenario:%d flag:%#x:%#x",
            static_cast<void *>(task), thread, static_cast<void *>(task->va_base), (unsigned long long)task->pa_base,
            int(task->command_size), task->buffer_size, int(task->scenario), uint32_t(task->engine_flag >> 32),
            uint32_t(task->engine_flag));
  CMDQ_INFO("[%s] %d: [tz]cookie:%d reset:%d hNormalTask:0x%x%08x spr:0x%x 0x%x 0x%x 0x%x", int(task->wait_cookie),
            int(task->reset_exec), uint32_t(task->normal_task_handle >> 32), uint32_t(task->normal_task_handle),
            cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_SPR0)), cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_SPR0 + 4)),
            cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_SPR0 + 8)),
            cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_SPR0 + 12)));
  // Must be set before the task enters a slot: remove_and_release empties a slot only for a
  // running task.
  task->state = CMDQ_TASK_RUNNING;
  // (10, 11)
  ret = task->reset_exec ? start_reset(task, thr) : start_chained(task, thr);
  // (12)
  if (ret < 0) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]Exec task async fail status:%d", ret);
    cmdq_tz_unmap_task_command_buffer_VA(task);
    // Nothing is undone in the hardware; the record stays off its free list
    // only when a thread slot holds it.
    bool in_slot = false;
    for (cmdq_tz_task *t : thr->slots) in_slot |= t == task;
    if (!in_slot) release_task(task);
  } else {
    progress(1004);
  }
  cmdq_sec_status_record(rec->status, 1, ret);
  return ret;
}

// ---- cancel and release -----------------------------------------------------------------------

int32_t cmdqTzCancelTask(cmdq_cancel_param *p) {
  progress(64);
  if (!p) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]CANCEL_TASK: NULL param");
    return CMDQ_ERR_NO_PREV_TASK;
  }
  int32_t thread = int32_t(p->thread);
  if (!valid_thread(thread)) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]CANCEL_TASK: invalid thread param (%d)", thread);
    return CMDQ_ERR_THREAD;
  }
  progress(65);
  // (2)
  cmdq_tz_suspend_HW_thread(thread);
  p->irq_status = cmdq_secio_read(CMDQ_IRQ_STATUS);
  p->irq_flag = cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_IRQ_FLAG));
  progress(66);
  cmdq_tz_thread *thr = &g.threads[thread];
  progress(67);
  uint32_t count = cmdq_tz_get_max_task_in_thread(thread);
  cmdq_tz_task *task = thr->slots[p->wait_cookie % count];
  uint32_t exec = cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_EXEC_CNT));
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_EXEC_CNT), exec);
  CMDQ_INFO("[%s] %d: [tz]SHARED_CNT: update thread %d shared_cookie %d\n, ", thread, int(exec));
  // Zeroed first, so a PC outside the task's stream or an empty slot reports zeros and not
  // leftovers in the message.
  p->instr_low = p->instr_high = p->event_value = p->pc = 0;
  if (!task) {
    // (3)
    CMDQ_ERR("[%s] error %d: [tz][ERR]CANCEL_TASK: thread %d pCurTask:%d is NULL task", thread, int(p->wait_cookie));
  } else {
    // (4)
    CMDQ_ERR("[%s] error %d: [tz][ERR]CANCEL_TASK: start to remove all tasks on thread %d since error task(cookie:%d), "
             "currCookie:%d",
             thread, int(p->wait_cookie), int(exec));
    cmdq_tz_map_task_command_buffer_VA(task);
    progress(68);
    uint32_t insn[2];
    if (cmdq_tz_get_pc(task, thread, insn)) {
      p->instr_low = insn[0];
      p->instr_high = insn[1];
      // The instruction's high half has the operation in its top byte and the event in its low
      // bits: for event 653 the mask 0x3FF leaves 0x28D. The event must be selected before its
      // value can be read.
      if ((insn[1] >> 24) == CMDQ_OP_WFE) {
        cmdq_secio_write(CMDQ_EVENT_SELECT, insn[1] & 0x3FF);
        p->event_value = cmdq_secio_read(CMDQ_EVENT_VALUE);
      }
    }
    progress(69);
    p->pc = uint32_t(cmdq_address_of_word(cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_PC))));
    if (p->throwAEE) cmdq_tz_attach_error_task(task, thread);
    // Unmapped before the release below, which would otherwise complain about a block still
    // mapped.
    cmdq_tz_unmap_task_command_buffer_VA(task);
    progress(22);
    for (uint32_t s = 0; s < count; ++s) {
      cmdq_tz_task *t = thr->slots[s];
      if (!t) continue;
      CMDQ_ERR("[%s] error %d: [tz][ERR]RELEASE_ALL_TASK: release task 0x%p", static_cast<void *>(t));
      t->cancel_mark = 0xDEADDEAD;
      remove_and_release(t, thr, s, CMDQ_TASK_CANCELLED);
    }
    thr->task_count = 0;
    // No cookie is outstanding any more, so the thread waits for the next one to come.
    thr->wait_cookie = thr->next_cookie;
  }
  // (5)
  if (thr->task_count) {
    progress(75);
    CMDQ_ERR("[%s] error %d: [tz][ERR]CANCEL_TASK: resume HW thread %d", thread);
    resume_thread(thread);
    p->hasReset = 0;
  } else {
    progress(73);
    CMDQ_ERR("[%s] error %d: [tz][ERR]CANCEL_TASK: clear thread %d shared_cookie to %d\n, ", thread, 0);
    cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_EXEC_CNT), 0);
    progress(74);
    disable_thread(thread);
    p->hasReset = 1;
  }
  progress(76);
  return 0;
}

// Stops and disables the thread before its security bit is cleared, so that the bit never drops
// while a secure stream could still be running. start_reset sets it again for the next task.
int32_t cmdqTzFreeResource(int32_t thread) {
  CMDQ_INFO("[%s] %d: [tz][ IN]%s: thread:%u sec:%#x", "cmdqTzFreeResource", uint32_t(thread),
            cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_SECURITY)));
  cmdq_tz_suspend_HW_thread(thread);
  disable_thread(thread);
  cmdq_secio_write(cmdq_thr_reg(thread, CMDQ_THR_SECURITY), 0);
  CMDQ_INFO("[%s] %d: [tz][OUT]%s: thread:%u sec:%#x", "cmdqTzFreeResource", uint32_t(thread),
            cmdq_secio_read(cmdq_thr_reg(thread, CMDQ_THR_SECURITY)));
  return 0;
}

// For the dumps.
const cmdq_tz_task *cmdq_tz_tasks() { return g.tasks; }
// Hands out the number before raising it: the first error is 0, and cmdq_tz_error_count then
// answers 1.
uint32_t cmdq_tz_next_error() { return g.error_num++; }
