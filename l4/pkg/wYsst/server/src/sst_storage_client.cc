/*
 * Routes a client's request by its operation number through a table of handlers, and gives
 * handlers what they share: string arguments copied out of the message and client memory mapped
 * into the server. A mapping calls back to the client's service gate for a dataspace, attaches the
 * pages that cover the buffer and stays until it is unmapped. The client's single receive slot is
 * filled again by each mapping, so two mapping calls for one client must not run at once.
 */
#include "sst_storage_client.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kern/meta.h"
#include "sst_client_ops.h"
#include "sst_client_protocol.h"
#include "ta_service.h"
#include "wy_log.h"

// The operations of the per-client protocol, by number; an empty entry
// answers -38.
Sst_client_op sst_client_op_table[Sst_client_ops] = {
    // 0 to 18: the encrypted file service (sst_vfs.cc).
    op_vfs_open, op_vfs_close, op_vfs_size, op_vfs_tell, op_vfs_eof, op_vfs_write, op_vfs_read,
    op_vfs_lseek, op_vfs_ftruncate, op_vfs_ferror, op_vfs_rename, op_vfs_unlink, op_vfs_exist,
    op_vfs_mkdir, op_vfs_rmdir, op_vfs_opendir, op_vfs_readdir, op_vfs_closedir, op_vfs_error,
    // 19 to 29: TA image crypto, the RPMB operations, the derived key.
    op_sst_crypto_encrypt, op_sst_crypto_decrypt, op_sst_crypto_del, op_sst_rpmb_config_key,
    op_sst_rpmb_get_key_status, op_sst_rpmb_get_block_size, op_sst_rpmb_get_block_count,
    op_sst_rpmb_clear_data, op_sst_rpmb_read_blocks, op_sst_rpmb_write_blocks,
    op_sst_query_derived_key};
// Pins the last number of each group to its place in the table (19 entries, then 11). A swap
// inside a group still compiles, so entries must follow the order of the operation numbers.
static_assert(SST_VFS_ERROR == 18 && SST_QUERY_DERIVED_KEY == 29);

// ---------------------------------------------------------------------------
// The client
// ---------------------------------------------------------------------------

sst_storage_client::sst_storage_client(const TEE_UUID &uuid, uint32_t kind,
                                       kern::Cap_idx service_cap, kern::Cap_idx rcv_slot)
    : uuid_(uuid), kind_(kind), service_cap_(service_cap), rcv_slot_(rcv_slot) {}

// After release_service_cap() the service slot reads as invalid and is skipped here, which leaves
// it to the registry. The client's own gate is freed by the manager, not here.
sst_storage_client::~sst_storage_client() {
  // Neither capability was made here: freeing drops this task's copy only.
  if (!kern::cap_is_invalid(service_cap_)) kern::cap_free(service_cap_);
  if (!kern::cap_is_invalid(rcv_slot_)) kern::cap_free(rcv_slot_);
  // A plain memset of a dying object may be optimised away; this call is not.
  mbedtls_platform_zeroize(sst_client_key, sizeof(sst_client_key));
  mbedtls_platform_zeroize(rpmb_.block_key, sizeof(rpmb_.block_key));
}

kern::Msg_tag sst_storage_client::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  kern::Msg_tag reply;
  if (!kern::single_interface(Sst_client_protocol, tag, &reply)) return reply;
  // The 64 message registers of the protocol hold words and items.
  if (unsigned(tag.words) + 2u * tag.items > 64) return kern::Msg_tag(kern::Short_reply);
  const uint32_t op = ios.get<uint32_t>();
  if (op >= Sst_client_ops || !sst_client_op_table[op]) return kern::Msg_tag(kern::Err::Nosys);
  // An operation can throw, for instance when the open-file map allocates; the client then gets -1
  // and the exception does not leave dispatch.
  try {
    return sst_client_op_table[op](*this, tag, ios);
  } catch (...) {
    WY_LOG_ERR("exception happened\n");
    return kern::Msg_tag(-1);
  }
}

bool sst_get_string(kern::Ipc_stream &ios, Sst_string &out) {
  out.len = 0;
  out.s[0] = '\0';
  if (!ios.has(8, 8)) return false;
  uint64_t len = ios.get_string(out.s, Sst_string::Max);
  // A read position past the message's end means the claimed length was too long, so whatever was
  // copied is dropped.
  if (ios.read_pos() > ios.in_bytes()) {
    out.s[0] = '\0';
    return false;
  }
  // A claimed length of 600 gives len 504 and the NUL at s[504], the last byte of the array. The
  // bytes may hold an earlier NUL, so len can exceed strlen(s).
  out.len = size_t(std::min<uint64_t>(len, Sst_string::Max));
  out.s[out.len] = '\0';
  return true;
}

// ---------------------------------------------------------------------------
// The client's buffers
// ---------------------------------------------------------------------------

namespace {
constexpr uint64_t Page = 4096;
// Bit 0x2 is set here, so a caller that passes 0 gets a writable mapping.
constexpr uint32_t Default_access = 0x83;
constexpr uint32_t Access_write = 0x2;
}  // namespace

bool user_range(uint64_t addr, uint64_t len, uint64_t *offset, uint64_t *size) {
  uint64_t end;
  // The last test keeps the rounding up below from wrapping to 0. For example, addr 0x1ff0 and len
  // 0x20 end at 0x2010, giving offset 0x1000 and size 0x2000: two pages for 32 bytes.
  if (len == 0 || __builtin_add_overflow(addr, len, &end) || end > ~uint64_t{0} - (Page - 1))
    return false;
  *offset = addr & ~(Page - 1);
  *size = ((end + Page - 1) & ~(Page - 1)) - *offset;
  return true;
}

int map_user_buffer(sst_storage_client &c, void **out, uint64_t addr, uint64_t len, uint32_t access) {
  if (!out) return -1;
  *out = nullptr;
  // (1)
  if (kern::cap_is_invalid(c.service_cap()) || !kern::cap_valid(c.service_cap())) {
    WY_LOG_ERR(" failed ! invalid ta service cap\n");
    return -1;
  }
  // Nothing to map for nothing (an attach of size 0 would be the whole
  // dataspace).
  if (len == 0) return 0;
  uint64_t offset, size;
  if (!user_range(addr, len, &offset, &size)) {
    WY_LOG_ERR(" failed ! buffer 0x%llx of %llu bytes wraps\n", (unsigned long long)addr,
               (unsigned long long)len);
    return -1;
  }
  if (access == 0) access = Default_access;

  // (2) The client's Usermap_dataspace, afresh for every mapping.
  kern::Utcb *u = kern::utcb();
  u->mr[0] = TA_SERVICE_GET_USERMAP;
  kern::Msg_tag t;
  {
    kern::Rcv_scope rcv({c.rcv_slot()});
    t = kern::ipc_call(c.service_cap(), kern::Msg_tag(0, 1));
  }
  long err = t.has_error() ? kern::ipc_error_result(u->error) : long(t.label);
  // A reply without an error must still have delivered a capability; otherwise the attach would
  // work on an empty slot.
  if (err == 0 && (t.items < 1 || !kern::cap_valid(c.rcv_slot()))) err = kern::Short_reply;
  if (err != 0) {
    WY_LOG_ERR(" failed ! get_usermap_ds, returned %d\n", int(err));
    return -1;
  }

  // (3) Whole pages; an offset in the dataspace is an address of the client.
  void *base = nullptr;
  unsigned flags = kern::Rm_flags::Search | kern::Rm_flags::R |
                   ((access & Access_write) ? kern::Rm_flags::W : 0);
  long r = kern::rm_attach(&base, size, flags, c.rcv_slot(), offset);
  if (r != 0) {
    WY_LOG_ERR(" failed ! attach, returned %d\n", int(r));
    return -1;
  }
  // (4)
  *out = static_cast<uint8_t *>(base) + (addr - offset);
  return 0;
}

int unmap_user_buffer(sst_storage_client &, void *p) {
  if (!p) return 0;
  // The pointer from map_user_buffer lies in the first mapped page, less than 4096 bytes past the
  // base, so rounding down gives the base back.
  auto page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(p) & ~(Page - 1));
  long r = kern::rm_detach(page);
  if (r != 0) {
    WY_LOG_ERR(" failed ! detach, returned %d\n", int(r));
    return -1;
  }
  return 0;
}
