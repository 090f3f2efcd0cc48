// The file and time services: the file buffer, and requests that go to the
// normal world through the notification queue.
#include <cstdio>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/meta.h"
#include "nq_cmd.h"
#include "nq_dispatcher.h"
#include "tz_servers.h"
#include "wy_log.h"
#include "wygate_services.h"

// ---------------------------------------------------------------------------
// The request-answer cycle
// ---------------------------------------------------------------------------

void ree_request(Service_thread *rec, uint64_t type, uint64_t param0) {
  rec->answer_gate.take();  // (1)
  nq_entry e{};
  e.command = NQ_CMD_REE_ANSWER;
  e.type = type;
  e.cookie = reinterpret_cast<uint64_t>(rec);  // opaque to the normal world
  e.param0 = param0;
  Nq_dispatcher::instance().post_response(e);  // (2)
  rec->answer_gate.take();                     // (3) released by (3A)
  rec->answer_gate.release();                  // (4)
}

// ---------------------------------------------------------------------------
// "wygate_vfs"
// ---------------------------------------------------------------------------

namespace {

long default_semaphore(kern::Cap_idx slot) { return kern::create_semaphore(slot, 0); }

std::atomic<Semaphore_maker> g_make_semaphore{default_semaphore};

}  // namespace

void set_vfs_semaphore_maker(Semaphore_maker fn) {
  g_make_semaphore.store(fn ? fn : default_semaphore);
}

std::unique_ptr<TZ_vfs_server> TZ_vfs_server::create(Service_thread *rec) {
  kern::Cap_idx sem = kern::cap_alloc();
  if (kern::cap_is_invalid(sem)) {
    printf("failed to allocate Semaphore capability!\n");
    fflush(stdout);
    return nullptr;
  }
  if (g_make_semaphore.load()(sem) < 0) {
    printf("failed to allocate Semaphore object!\n");
    fflush(stdout);
    kern::cap_free(sem);
    return nullptr;
  }
  // One token: the semaphore serves as the lock of vfs_share_memory.
  kern::sem_up(sem);
  return std::unique_ptr<TZ_vfs_server>(new TZ_vfs_server(rec, sem));
}

TZ_vfs_server::~TZ_vfs_server() { kern::cap_free(sem_); }

kern::Msg_tag TZ_vfs_server::get_buffer(kern::Ipc_stream &ios) {
  if (!rec_->ready.load(std::memory_order_acquire)) return kern::Msg_tag(VFS_ERR_NOT_READY);
  // The first answer fixes the buffer for the life of the program.
  if (addr_ == 0 && size_ == 0) {
    addr_ = rec_->value1.load(std::memory_order_relaxed);
    size_ = uint32_t(rec_->value2.load(std::memory_order_relaxed));
  }
  ios.put<uint64_t>(addr_);
  ios.put<uint32_t>(size_);
  ios.put_cap(sem_, kern::Rights::R, kern::Rights::Obj_c);
  return ios.tag(0);
}

kern::Msg_tag TZ_vfs_server::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  kern::Msg_tag reply;
  if (!kern::single_interface(WYGATE_VFS_PROTO, tag, &reply)) return reply;
  switch (ios.get<uint32_t>()) {
    case VFS_OP_GET_BUFFER:
      return get_buffer(ios);
    case VFS_OP_REQUEST:
      // The request lies in vfs_share_memory; the caller holds its
      // semaphore. Its result travels there too.
      ree_request(rec_, NQ_TYPE_VFS, 0);
      return kern::Msg_tag(0);
    default:
      return kern::Msg_tag(kern::Err::Nosys);
  }
}

// ---------------------------------------------------------------------------
// "wygate_reetime"
// ---------------------------------------------------------------------------

kern::Msg_tag TZ_reetime_server::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  kern::Msg_tag reply;
  if (!kern::single_interface(WYGATE_REETIME_PROTO, tag, &reply)) return reply;
  switch (ios.get<uint32_t>()) {
    case REETIME_OP_UPTIME:
      ree_request(rec_, NQ_TYPE_REETIME, NQ_REETIME_UPTIME);
      break;
    case REETIME_OP_SYSTEM_TIME:
      ree_request(rec_, NQ_TYPE_REETIME, NQ_REETIME_SYSTEM);
      break;
    default:
      return kern::Msg_tag(kern::Err::Nosys);
  }
  ios.put<uint64_t>(rec_->value1.load(std::memory_order_acquire));
  ios.put<uint64_t>(rec_->value2.load(std::memory_order_acquire) / 1000);
  return ios.tag(0);
}
