/*
 * Answers the kernel calls of the code under test from an in-process engine model and three byte
 * vectors standing for physical memory, and plays the normal-world side that sends commands.
 * Platform::ioctl handles secure IO itself and passes other calls to Fake_sys, with answer()
 * installed as its hook. A Driver registers its buffers in Platform::objs and passes their handles
 * to the handler; answer() resolves them to pointers and physical addresses. A Platform must
 * therefore be built before its Driver and outlive it.
 */
#include "cmdq_fixture.h"

#include <cstring>

#include "cmdq_iwc_build.h"
#include "fwk/abi.h"

namespace cmdq_test {

namespace {

// The lambda stores just the pointer and looks at the model and the vectors when an access is
// made. This matters because the constructor calls memory_of for its first member, before pool,
// dram and secure exist.
hw::Gce_memory memory_of(Platform *p) {
  auto access = [p](uint64_t pa, void *buf, uint32_t len, bool write) {
    uint8_t *at = nullptr;
    // The base is compared first so the subtraction cannot go below zero, and the access must fit
    // in one window whole. Eight bytes at Dram_pa + 0x3FFFC would end at offset 0x40004, past the
    // 0x40000 bytes, and fail.
    if (pa >= p->model.pool_pa && pa - p->model.pool_pa + len <= p->pool.size()) at = p->pool.data() + (pa - p->model.pool_pa);
    else if (pa >= Dram_pa && pa - Dram_pa + len <= p->dram.size()) at = p->dram.data() + (pa - Dram_pa);
    else if (pa >= Secure_pa && pa - Secure_pa + len <= p->secure.size()) at = p->secure.data() + (pa - Secure_pa);
    if (!at) return false;
    if (write) memcpy(at, buf, len);
    else memcpy(buf, at, len);
    return true;
  };
  return {[access](uint64_t pa, void *out, uint32_t len) { return access(pa, out, len, false); },
          [access](uint64_t pa, const void *in, uint32_t len) { return access(pa, const_cast<void *>(in), len, true); }};
}

}  // namespace

Platform::Platform() : model(memory_of(this)), pool(hw::Gce_model::Default_pool_size) {
  on_ioctl = [this](uint32_t f, uint32_t o, void *r) { return answer(f, o, r); };
  vq_cmdq_service_reset();
}

Platform::~Platform() = default;

uint32_t Platform::add_shared(uint8_t *buf, uint32_t size, uint64_t pa) {
  // Handles count up from 1, so 0 names no object. The entry keeps a bare pointer: the buffer
  // stays the caller's and must not move while the handle is in use.
  uint32_t h = next_++;
  objs[h] = {buf, size, pa, true};
  return h;
}

uint32_t Platform::add_secure(uint32_t offset, uint32_t size) {
  uint32_t h = next_++;
  objs[h] = {secure.data() + offset, size, Secure_pa + offset, false};
  return h;
}

int Platform::ioctl(uint32_t family, uint32_t op, void *record) {
  // The poll loops make up to two million secure-IO calls: counted, not recorded.
  if (family == fwk::Family::Sys && op == HTEE_SYS_SECURE_IO) {
    ++secio_calls;
    auto *r = static_cast<htee_secio_req *>(record);
    return model.secio(r->region, r->op == HTEE_SECIO_OP_WRITE, r->offset, &r->value);
  }
  return Fake_sys::ioctl(family, op, record);
}

int Platform::answer(uint32_t family, uint32_t op, void *record) {
  using namespace fwk;
  if (family == Family::Sys) {
    if (op == HTEE_SYS_QUERY_STATIC_SECMEM) {
      auto *r = static_cast<htee_secmem_info_req *>(record);
      if (r->id != HTEE_SECMEM_ID_CMDQ_PA && r->id != HTEE_SECMEM_ID_CMDQ_IOVA) return -1;
      r->addr = r->id == HTEE_SECMEM_ID_CMDQ_PA ? model.pool_pa : model.pool_iova;
      // The override changes just what is reported; the mapping check below still measures against
      // the real pool.
      r->size = reported_pool_size ? reported_pool_size : model.pool_size;
      return 0;
    }
    if (op == HTEE_SYS_MMAP_VQ_REGION) {
      auto *r = static_cast<htee_vq_region_req *>(record);
      if (r->flags != 0x8B || r->pa < model.pool_pa || r->pa - model.pool_pa + r->size > pool.size()) return -1;
      // The address points straight into the pool, so bytes written through it are what the
      // model's accessors read.
      r->va = reinterpret_cast<uint64_t>(pool.data() + (r->pa - model.pool_pa));
      ++mapped_blocks;
      return 0;
    }
    return 0;
  }
  if (family == Family::Mm) {
    auto *r = static_cast<htee_mm_req *>(record);
    if (op == HTEE_MM_UNMAP_VQ_REGION) {
      --mapped_blocks;
      return 0;
    }
    if (op == HTEE_MM_MMAP_REGION) {
      r->va = 0x7F000000 + (r->pa & 0xFFFFF);
      return 0;
    }
    return 0;
  }
  if (family == Family::Mem) {
    auto *r = static_cast<htee_mem_req *>(record);
    auto it = objs.find(r->handle);
    if (it == objs.end()) return -1;
    const Obj &o = it->second;
    switch (op) {
      case HTEE_MEM_SHAREDMEM_QUERY:
        if (!o.shared) return -1;
        r->addr = reinterpret_cast<uint64_t>(o.buf);
        r->size = o.size;
        r->pa = o.pa;
        return 0;
      case HTEE_MEM_QUERY_SECUREMEM_INFO:
        if (o.shared) return -1;
        r->pa = o.pa;
        r->size = o.size;
        return 0;
      case HTEE_MEM_SECUREMEM_QUERY:
        if (o.shared) return -1;
        r->addr = reinterpret_cast<uint64_t>(o.buf);
        r->size = o.size;
        return 0;
      default:
        return -1;
    }
  }
  return 0;
}

// ---- the driver -------------------------------------------------------------------------------

Driver::Driver(Platform &pl) : p(pl) {
  msg_handle = p.add_shared(msg_buf.data(), uint32_t(msg_buf.size()));
  ex2_handle = p.add_shared(reinterpret_cast<uint8_t *>(&ex2), sizeof ex2);
  page_handle = p.add_shared(page(), 4096, page_pa);
  p.model.cookie_page = page_pa;
}

void Driver::add_ex() {
  // Sized before it is registered, since assign() may move the bytes. Until this runs ex_handle is
  // 0, and a lookup of it fails with -1.
  ex_buf.assign(CMDQ_IWC_MESSAGE_EX_BYTES, 0);
  ex_handle = p.add_shared(ex_buf.data(), uint32_t(ex_buf.size()));
}

uint32_t Driver::page_word(uint32_t off) {
  uint32_t v;
  memcpy(&v, page() + off, 4);
  return v;
}

int32_t Driver::command(uint32_t cmd, uint32_t size) {
  vq_param params[4]{};
  params[0].value = {msg_handle, size};
  params[1].value = {ex_handle, CMDQ_IWC_MESSAGE_EX_BYTES};
  params[2].value = {ex2_handle, sizeof ex2};
  params[3].value = {page_handle, uint32_t(page_pa)};
  // A marker: if it survives the call, the handler wrote no response and its return code is the
  // result; otherwise the response wins, even when it is 0.
  msg().response = 0x7777;
  int rc = vq_cmdq_handler(1, cmd, 0, params);
  return msg().response == 0x7777 ? rc : msg().response;
}

void Driver::task(uint32_t thread, uint32_t scenario, uint64_t engines, const std::vector<uint64_t> &body,
                  uint32_t cookie, bool reset) {
  cmdq_iwc_fill_task(msg(), thread, scenario, engines, body, cookie, reset);
}

int32_t Driver::cancel(uint32_t thread, uint32_t cookie, bool throw_aee) {
  cmdq_iwc_fill_cancel(msg_buf.data(), thread, cookie, throw_aee);
  return command(TZCMD_CMDQ_CANCEL_TASK);
}

cmdq_cancel_param Driver::cancel_out() {
  cmdq_cancel_param c;
  // The reply is read from the buffer that held the request, so fetch it before the next task() or
  // cancel() overwrites it.
  memcpy(&c, msg_buf.data(), sizeof c);
  return c;
}

}  // namespace cmdq_test
