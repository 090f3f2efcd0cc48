// The TA side of kta_control.
#include "kta_ctrl_obj.h"

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/mem.h"
#include "kta_runtime.h"
#include "ta_param.h"
#include "tee_internal_api.h"

namespace Kta {

namespace {

// The slots, mapping and semaphore of a buffer in the making; whatever is
// still held when it goes is given back.
struct Buffer_parts {
  kern::Cap_idx ds = kern::Cap_invalid;
  kern::Cap_idx sem = kern::Cap_invalid;
  void *addr = nullptr;

  ~Buffer_parts() {
    if (addr) kern::rm_detach(addr);
    if (!kern::cap_is_invalid(ds)) kern::cap_free(ds);
    if (!kern::cap_is_invalid(sem)) kern::cap_free(sem);
  }
  // The parts now belong to a record.
  void keep() {
    ds = sem = kern::Cap_invalid;
    addr = nullptr;
  }
};

}  // namespace

Kta_ctrl_obj::~Kta_ctrl_obj() { release_shm(); }

kern::Msg_tag Kta_ctrl_obj::dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  // The loader calls through a capability with the special right; the TA
  // manager hands the gate to client TAs without it.
  bool from_loader = (rights & kern::Rights::S) != 0;
  uint32_t op = tag.words ? ios.get<uint32_t>() : uint32_t(KTA_CTRL_QUIT);
  if (op == KTA_CTRL_QUIT) {
    if (!from_loader) return kern::Msg_tag(kern::Err::Access);
    server_.exit = true;
    return kern::no_reply();
  }
  if (panic_) return kern::Msg_tag(Kta_ctrl_crashed);
  switch (op) {
    case KTA_CTRL_GET_SHM:
      return get_shm(ios);
    case KTA_CTRL_RELEASE_SHM:
      // Releasing cuts the buffer off for every caller: the loader's alone.
      if (!from_loader) return kern::Msg_tag(kern::Err::Access);
      release_shm();
      return kern::Msg_tag(0);
    case KTA_CTRL_OPEN_SESSION:
      return open_session(ios);
    case KTA_CTRL_INVOKE_COMMAND: {
      uint64_t context = ios.get<uint64_t>();
      uint32_t command = ios.get<uint32_t>();
      return invoke_command(ios, context, command, from_loader);
    }
    case KTA_CTRL_CLOSE_SESSION: {
      uint64_t context = ios.get<uint64_t>();
      TA_CloseSessionEntryPoint(reinterpret_cast<void *>(context));
      return kern::Msg_tag(0);
    }
    default:
      return kern::Msg_tag(kern::Err::Nosys);
  }
}

kern::Msg_tag Kta_ctrl_obj::get_shm(kern::Ipc_stream &ios) {
  if (!shm_) {
    uint64_t size = kta_buffer_size(_ta_cfg.ipc_buf_size);
    Buffer_parts parts;
    parts.ds = kern::cap_alloc();
    if (kern::cap_is_invalid(parts.ds) || kern::ds_alloc(parts.ds, size) < 0 ||
        kern::rm_attach(&parts.addr, size, kern::Rm_flags::RW | kern::Rm_flags::Search, parts.ds,
                        0, 12) < 0)
      return kern::Msg_tag(kern::Err::Nomem);
    // The semaphore starts at 1: its holders, the TA's callers, use it as
    // the buffer's mutex. The TA itself never takes it.
    parts.sem = kern::cap_alloc();
    if (kern::cap_is_invalid(parts.sem) || kern::create_semaphore(parts.sem, 0) < 0)
      return kern::Msg_tag(kern::Err::Nomem);
    kern::sem_up(parts.sem);
    shm_ = new Kta_shm_record{1, reinterpret_cast<uint64_t>(parts.addr), parts.ds, parts.sem};
    shm_size_ = size;
    parts.keep();
  }
  ios.reset_out();
  ios.put_cap(shm_->ds, kern::Rights::RWS);
  ios.put_cap(shm_->sem, kern::Rights::RWS);
  return ios.tag(0);
}

void Kta_ctrl_obj::release_shm() {
  if (!shm_) return;
  if (--shm_->count <= 0) {
    // Freeing the slots takes the buffer and the semaphore from every task
    // that received them from this TA.
    kern::rm_detach(reinterpret_cast<void *>(shm_->addr));
    kern::cap_free(shm_->ds);
    kern::cap_free(shm_->sem);
    delete shm_;
  }
  shm_ = nullptr;
  shm_size_ = 0;
}

kern::Msg_tag Kta_ctrl_obj::open_session(kern::Ipc_stream &ios) {
  if (!shm_) return kern::Msg_tag(kern::Err::Nomem);
  auto *base = reinterpret_cast<uint8_t *>(shm_->addr);
  void *context = nullptr;
  Ta_params p;
  if (uint32_t r = ta_params_from_buffer(base, shm_size_, p)) {
    ta_params_set_result(base, r);
  } else {
    TEE_Result r2 = TA_OpenSessionEntryPoint(p.types, p.p, &context);
    ta_params_to_buffer(base, p, r2);
  }
  ios.reset_out();
  ios.put(reinterpret_cast<uint64_t>(context));
  return ios.tag(0);
}

kern::Msg_tag Kta_ctrl_obj::invoke_command(kern::Ipc_stream &ios, uint64_t context,
                                          uint32_t command, bool from_loader) {
  // The caller record is taken whole or not at all. A TA's command names a
  // TA as its caller: it cannot pass for the normal world's.
  Tee_secure_info caller{};
  if (ios.has(sizeof(caller), 8)) ios.get_record(&caller, sizeof(caller));
  if (!from_loader && caller.login != Kta_login_ta) return kern::Msg_tag(kern::Err::Access);
  if (!shm_) return kern::Msg_tag(kern::Err::Nomem);
  tee_secure_info = caller;
  auto *base = reinterpret_cast<uint8_t *>(shm_->addr);
  Ta_params p;
  if (uint32_t r = ta_params_from_buffer(base, shm_size_, p)) {
    ta_params_set_result(base, r);
  } else {
    TEE_Result r2 = TA_InvokeCommandEntryPoint(reinterpret_cast<void *>(context), command, p.types, p.p);
    ta_params_to_buffer(base, p, r2);
  }
  return kern::Msg_tag(0);
}

}  // namespace Kta
