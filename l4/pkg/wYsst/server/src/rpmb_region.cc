#include "rpmb_region.h"

#include <mbedtls/platform_util.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "rpmb_crypt.h"
#include "rpmb_frame.h"
#include "tee_mm.h"
#include "wy_gate.h"
#include "wy_log.h"

namespace {

constexpr uint32_t Block = Rpmb_block_size;
constexpr uint32_t Granule_shift = 8;  // 256-byte granules: one block each
// Open flags of the virtual block files (Linux encoding): sync | create,
// read-only for reads and write-only for writes.
constexpr int Virt_read_flags = 0x1040;
constexpr int Virt_write_flags = 0x1041;
constexpr uint32_t Virt_file_mode = 0660;

struct Binding_copy {
  binding_header hdr;
  binding_info table[Binding_records];
};
static_assert(sizeof(Binding_copy) == Binding_region_end);

// Program-wide: ready once, then for the program's life.
struct Binding_state {
  bool ready = false;
  Binding_copy copy{};
  tee_mm_pool pool{};
};
Binding_state bs;

// Wipes a block of plaintext when it goes out of scope.
struct Plain_block {
  uint8_t b[Block] = {};
  ~Plain_block() { mbedtls_platform_zeroize(b, sizeof(b)); }
};

uint32_t blocks_of(uint64_t bytes) { return uint32_t(bytes / Block + (bytes % Block ? 1 : 0)); }

bool virt(const rpmb_info &info) { return (info.flags & Rpmb_flag_virtual) != 0; }

// "rpmb.flag" by what the device last said of its key.
void publish_key_state(const rpmb_info &info) {
  const char *value = "no";
  bool programmed = false;
  switch (tee_rpmb_key_state()) {
    case Rpmb_key_state::Programmed: value = "ok", programmed = true; break;
    case Rpmb_key_state::Auth_failure: value = "failure", programmed = true; break;
    case Rpmb_key_state::Not_programmed: break;
    case Rpmb_key_state::Unknown:
      if (info.flags & Rpmb_flag_key_programmed) value = "unknown", programmed = true;
      break;
  }
  wy_pf_log_msg(WY_LOG_INFO,
                programmed ? "rpmb key is programmed.\n" : "rpmb key is not programmed.\n");
  wolk_vfs_setprop("rpmb.flag", value);
}

void dump_table() {
  for (unsigned i = 0; i < Binding_records; ++i) {
    const binding_info &b = bs.copy.table[i];
    const void *at = &b;
    wy_pf_log_msg(WY_LOG_INFO, "[%d][%p] Binding Info uuid=%s\n", i, at, sst_uuid_hex(b.uuid).c_str());
    wy_pf_log_msg(WY_LOG_INFO, "[%d][%p] Binding Info start=0x%x\n", i, at, b.start);
    wy_pf_log_msg(WY_LOG_INFO, "[%d][%p] Binding Info size=%d\n", i, at, b.size);
    wy_pf_log_msg(WY_LOG_INFO, "[%d][%p] Binding Info flags=0x%x\n", i, at, b.flags);
  }
}

// A blank device: an empty table, then the header.
TEE_Result init_binding_region() {
  static const uint8_t zero[Binding_table_size] = {};
  TEE_Result r = rpmb_write(Binding_table_addr, zero, sizeof(zero), nullptr);
  if (r != TEE_SUCCESS) {
    WY_LOG_ERR("Failed, write binding information, clear, return 0x%x\n", r);
    return r;
  }
  binding_header h{};
  h.magic = Binding_magic;
  h.table_offset = Binding_table_addr;
  r = rpmb_write(0, reinterpret_cast<const uint8_t *>(&h), sizeof(h), nullptr);
  if (r != TEE_SUCCESS) WY_LOG_ERR("Failed, write binding head, return 0x%x\n", r);
  return r;
}

// Writes record i as `rec` with the seven others of its table block; the
// in-memory copy changes only when the block is on the device.
TEE_Result write_record(unsigned i, const binding_info &rec, const char *what) {
  unsigned first = i / Binding_records_per_block * Binding_records_per_block;
  binding_info block[Binding_records_per_block];
  memcpy(block, &bs.copy.table[first], sizeof(block));
  block[i - first] = rec;
  uint32_t addr = Binding_table_addr + first * uint32_t(sizeof(binding_info));
  TEE_Result r = rpmb_write(addr, reinterpret_cast<const uint8_t *>(block), sizeof(block), nullptr);
  if (r != TEE_SUCCESS) {
    WY_LOG_ERR("Failed, %s rpmb_write info[%d] [addr=0x%x] return 0x%x\n", what, i, addr, r);
    return r;
  }
  bs.copy.table[i] = rec;
  return TEE_SUCCESS;
}

// Copies `blocks` blocks of the client from one device address to another,
// re-enciphering each for its new block index. Runs from the last block to
// the first when the destination lies above the source, so that an
// overlapping move never overwrites a block before reading it.
TEE_Result copy_region(const rpmb_info &info, uint32_t from, uint32_t to, uint32_t blocks) {
  bool backward = to > from;
  Plain_block buf;
  for (uint32_t k = 0; k < blocks; ++k) {
    uint32_t j = backward ? blocks - 1 - k : k;
    TEE_Result r = rpmb_read(from + j * Block, buf.b, Block, &info);
    if (r != TEE_SUCCESS) {
      WY_LOG_ERR("Failed, rpmb_read return 0x%x\n", r);
      return r;
    }
    r = rpmb_write(to + j * Block, buf.b, Block, &info);
    if (r != TEE_SUCCESS) {
      WY_LOG_ERR("Failed, rpmb_write return 0x%x\n", r);
      return r;
    }
  }
  return TEE_SUCCESS;
}

// A client registered again with another size: its region moves to a
// range of the new size and keeps its data up to the smaller size.
//   (1) With room in the pool, the new range is taken beside the old one,
//       the data copied, and the record written: the record is the
//       commit, and the old range is released only after it. Cut before
//       the record, the old region stays as it was.
//   (2) Without room, the old range is released first and the new one
//       allocated over it (they overlap); the copy then overwrites blocks
//       of the old region, so a cut in the middle loses data.
TEE_Result update_changed_binding(unsigned i, const rpmb_info &info, uint32_t size) {
  const binding_info old = bs.copy.table[i];
  tee_mm_entry *old_e = tee_mm_find(&bs.pool, old.start);
  if (!old_e) {
    WY_LOG_ERR("Failed, tee_mm_find start=0x%x, return NULL\n", old.start);
    return TEE_ERROR_NO_DATA;
  }
  tee_mm_entry *new_e = tee_mm_alloc(&bs.pool, size);  // (1)
  if (!new_e) {                                        // (2)
    tee_mm_free(old_e);
    old_e = nullptr;
    new_e = tee_mm_alloc(&bs.pool, size);
    if (!new_e) {
      WY_LOG_ERR("Failed, tee_mm_alloc\u3000rpmb_size=%d, return NULL\n", size);
      tee_mm_alloc2(&bs.pool, old.start, old.size);
      return TEE_ERROR_OUT_OF_MEMORY;
    }
  }
  binding_info rec = old;
  rec.start = uint32_t(tee_mm_get_smem(new_e));
  rec.size = size;
  uint32_t blocks = blocks_of(old.size) < blocks_of(size) ? blocks_of(old.size) : blocks_of(size);
  TEE_Result r = copy_region(info, old.start, rec.start, blocks);
  if (r == TEE_SUCCESS) r = write_record(i, rec, "update");
  if (r != TEE_SUCCESS) {
    tee_mm_free(new_e);
    if (!old_e) tee_mm_alloc2(&bs.pool, old.start, old.size);
    return r;
  }
  if (old_e) tee_mm_free(old_e);
  return TEE_SUCCESS;
}

TEE_Result update_new_binding(const rpmb_info &info, uint32_t size, unsigned *index) {
  unsigned i = 0;
  while (i < Binding_records && (bs.copy.table[i].flags & Binding_in_use)) ++i;
  if (i == Binding_records) {
    WY_LOG_ERR("Failed, couldn't find empty information.\n");
    return TEE_ERROR_EXCESS_DATA;
  }
  tee_mm_entry *e = tee_mm_alloc(&bs.pool, size);
  if (!e) {
    WY_LOG_ERR("Failed, tee_mm_alloc rpmb_size=%d, return NULL\n", size);
    dump_table();
    return TEE_ERROR_OUT_OF_MEMORY;
  }
  binding_info rec{};
  rec.uuid = info.uuid;
  rec.start = uint32_t(tee_mm_get_smem(e));
  rec.size = size;
  rec.flags = Binding_in_use;
  TEE_Result r = write_record(i, rec, "add");
  if (r != TEE_SUCCESS) {
    tee_mm_free(e);
    return r;
  }
  *index = i;
  return TEE_SUCCESS;
}

TEE_Result read_virt_block(const rpmb_info &info, uint32_t block, uint8_t (&out)[Block]) {
  std::string path = rpmb_virt_block_path(info.uuid, block);
  int fd = wolk_vfs_open(path.c_str(), Virt_read_flags, Virt_file_mode);
  if (fd < 0) {
    WY_LOG_ERR("Failed, wolk_vfs_open %s return %d\n", path.c_str(), fd);
    return TEE_ERROR_GENERIC;
  }
  uint8_t raw[Block];
  long n = wolk_vfs_read(fd, raw, sizeof(raw));
  wolk_vfs_close(fd);
  if (n == long(Block)) {
    TEE_Result r = rpmb_virt_crypt_block(Rpmb_crypt_decrypt, info, raw, out);
    if (r != TEE_SUCCESS) WY_LOG_ERR("Failed, rpmb_crypt_block %s return 0x%x\n", path.c_str(), r);
    return r;
  }
  if (n == 0) {  // never written
    memset(out, 0, sizeof(out));
    return TEE_SUCCESS;
  }
  WY_LOG_ERR("Failed, wolk_vfs_read %s return %ld\n", path.c_str(), n);
  return TEE_ERROR_GENERIC;
}

TEE_Result write_virt_block(const rpmb_info &info, uint32_t block, const uint8_t (&in)[Block]) {
  std::string path = rpmb_virt_block_path(info.uuid, block);
  uint8_t raw[Block];
  TEE_Result r = rpmb_virt_crypt_block(Rpmb_crypt_encrypt, info, in, raw);
  if (r != TEE_SUCCESS) {
    WY_LOG_ERR("Failed, rpmb_crypt_block %s return 0x%x\n", path.c_str(), r);
    return r;
  }
  int fd = wolk_vfs_open(path.c_str(), Virt_write_flags, Virt_file_mode);
  if (fd < 0) {
    WY_LOG_ERR("Failed, wolk_vfs_open %s return %d\n", path.c_str(), fd);
    return TEE_ERROR_GENERIC;
  }
  long n = wolk_vfs_write(fd, raw, sizeof(raw));
  wolk_vfs_close(fd);
  if (n != long(Block)) {
    WY_LOG_ERR("Failed, wolk_vfs_write %s return %ld\n", path.c_str(), n);
    return TEE_ERROR_GENERIC;
  }
  return TEE_SUCCESS;
}

// Steps 1 to 3 of a block operation: the descriptor, the key, the set-up
// and the range.
TEE_Result prepare(rpmb_info *info, uint32_t start, uint32_t len) {
  if (!info) {
    WY_LOG_ERR("Failed, rpmb_info is NULL\n");
    return TEE_ERROR_BAD_PARAMETERS;
  }
  if (tee_rpmb_key_state() == Rpmb_key_state::Not_programmed) {
    WY_LOG_ERR("Failed, rpmb key is not programed. status=%x\n",
               unsigned(Rpmb_key_state::Not_programmed));
    return TEE_ERROR_BAD_STATE;
  }
  if (info->setup != 1) {
    TEE_Result r = rpmb_setup(info);
    if (r != TEE_SUCCESS) {
      WY_LOG_ERR("Failed, rpmb_setup return 0x%x\n", r);
      return r;
    }
  }
  if (!rpmb_blocks_in_range(info->block_count, start, len)) {
    WY_LOG_ERR("Failed, start %u count %u overflow(%u)\n", start, blocks_of(len),
               info->block_count);
    return TEE_ERROR_OVERFLOW;
  }
  return TEE_SUCCESS;
}

// Steps 1 to 3, then op(block, offset in the caller's bytes, bytes) for
// every block of the range.
template <typename Op>
TEE_Result for_each_block(rpmb_info *info, uint32_t start, uint32_t len, Op op) {
  TEE_Result r = prepare(info, start, len);
  uint32_t count = blocks_of(len);
  for (uint32_t k = 0; r == TEE_SUCCESS && k < count; ++k) {
    uint32_t left = len - k * Block;
    r = op(start + k, size_t(k) * Block, left < Block ? left : Block);
  }
  return r;
}

// The device byte address of a client's block.
uint32_t device_addr(const rpmb_info &info, uint32_t block) {
  return (info.start_block + block) * Block;
}

}  // namespace

bool rpmb_blocks_in_range(uint32_t block_count, uint64_t start, uint64_t len) {
  uint64_t count = len / Block + (len % Block ? 1 : 0);
  return count <= block_count && start <= block_count - count;
}

std::string sst_uuid_hex(const TEE_UUID &u) {
  char s[33];
  tee_uuid_hex(&u, s);
  return s;
}

std::string rpmb_virt_block_path(const TEE_UUID &uuid, uint32_t block) {
  char n[16];
  snprintf(n, sizeof(n), "_%03u", block);
  return Rpmb_virt_dir + sst_uuid_hex(uuid) + n;
}

TEE_Result rpmb_setup_binding() {
  uint32_t max_block = 0;
  TEE_Result r = tee_rpmb_get_max_block(&max_block);
  if (r != TEE_SUCCESS) {
    WY_LOG_ERR("Failed, tee_rpmb_get_max_block return 0x%x\n", r);
    return r;
  }
  // The device's last block lies above the pool: never allocated.
  if (!tee_mm_init(&bs.pool, Binding_region_end, uint64_t(max_block) * Block, Granule_shift,
                   TEE_MM_POOL_HI_ALLOC))
    return TEE_ERROR_OUT_OF_MEMORY;
  r = rpmb_read(0, reinterpret_cast<uint8_t *>(&bs.copy.hdr), sizeof(bs.copy.hdr), nullptr);
  if (r != TEE_SUCCESS) {
    WY_LOG_ERR("Failed, rpmb_read return 0x%x\n", r);
  } else if (bs.copy.hdr.magic != Binding_magic) {
    r = init_binding_region();
    if (r != TEE_SUCCESS) {
      WY_LOG_ERR("Failed, rpmb_init_binding_region return 0x%x\n", r);
    } else {
      memset(&bs.copy.hdr, 0, sizeof(bs.copy.hdr));
      bs.copy.hdr.magic = Binding_magic;
      bs.copy.hdr.table_offset = Binding_table_addr;
    }
  }
  if (r == TEE_SUCCESS) {
    r = rpmb_read(bs.copy.hdr.table_offset, reinterpret_cast<uint8_t *>(bs.copy.table),
                  sizeof(bs.copy.table), nullptr);
    if (r != TEE_SUCCESS) WY_LOG_ERR("Failed, rpmb_read return 0x%x\n", r);
  }
  if (r != TEE_SUCCESS) {
    tee_mm_final(&bs.pool);
    return r;
  }
  // Every recorded region is reserved. One that cannot be (a record that
  // overlaps another, or lies outside the pool) is skipped, so that the
  // others stay reserved and no new region is laid over a live one.
  for (unsigned i = 0; i < Binding_records; ++i) {
    const binding_info &b = bs.copy.table[i];
    if (!(b.flags & Binding_in_use) || b.size == 0) continue;
    if (!tee_mm_alloc2(&bs.pool, b.start, b.size)) {
      WY_LOG_ERR("Failed, tee_mm_alloc2 return NULL : info[%d]\n", i);
      dump_table();
    }
  }
  bs.ready = true;
  return TEE_SUCCESS;
}

TEE_Result rpmb_query_binding_info(const rpmb_info *info, uint32_t size, binding_info *out) {
  // (1) The client's record: in use, with its UUID.
  for (unsigned i = 0; i < Binding_records; ++i) {
    binding_info &b = bs.copy.table[i];
    if (!(b.flags & Binding_in_use) || memcmp(&b.uuid, &info->uuid, sizeof(TEE_UUID)) != 0)
      continue;
    if (b.size != size) {  // (3) resized
      TEE_Result r = update_changed_binding(i, *info, size);
      if (r != TEE_SUCCESS) {
        WY_LOG_ERR("Failed, update changed binding information, return 0x%x\n", r);
        return r;
      }
    }
    *out = b;  // (2) found
    return TEE_SUCCESS;
  }
  // (4) New.
  unsigned i = 0;
  TEE_Result r = update_new_binding(*info, size, &i);
  if (r != TEE_SUCCESS) {
    WY_LOG_ERR("Failed, update new binding information, return 0x%x\n", r);
    return r;
  }
  *out = bs.copy.table[i];
  return TEE_SUCCESS;
}

TEE_Result rpmb_setup(rpmb_info *info) {
  if (!info) {
    WY_LOG_ERR("Failed, rpmb_info is NULL\n");
    return TEE_ERROR_BAD_PARAMETERS;
  }
  if (virt(*info)) {
    wy_pf_log_msg(WY_LOG_INFO, "Using virtual rpmb initialize\n");
    info->block_size = Block;
    info->start_block = 0;
    info->block_count = blocks_of(info->size);
    info->setup = 1;
    wolk_vfs_setprop("rpmb", "VIRTUAL");
    wy_pf_log_msg(WY_LOG_DEBUG, "virtual >> block_size  = %d\n", info->block_size);
    wy_pf_log_msg(WY_LOG_DEBUG, "virtual >> start_block = %d\n", info->start_block);
    wy_pf_log_msg(WY_LOG_DEBUG, "virtual >> block_count = %d\n", info->block_count);
    return TEE_SUCCESS;
  }
  if (!bs.ready) {
    TEE_Result r = rpmb_setup_binding();
    if (r != TEE_SUCCESS) {
      publish_key_state(*info);
      WY_LOG_ERR("Failed, rpmb_setup_binding return 0x%x\n", r);
      return r;
    }
  }
  if (info->setup == 1) return TEE_SUCCESS;
  binding_info b;
  TEE_Result r = rpmb_query_binding_info(info, info->size, &b);
  if (r != TEE_SUCCESS) {
    publish_key_state(*info);
    WY_LOG_ERR("Failed, rpmb_query_binding_info return 0x%x\n", r);
    return r;
  }
  info->block_size = Block;
  info->start_block = b.start / Block;
  info->block_count = blocks_of(info->size);
  info->setup = 1;
  wy_pf_log_msg(WY_LOG_DEBUG, ">> block_size  = %d\n", info->block_size);
  wy_pf_log_msg(WY_LOG_DEBUG, ">> start_block = %d\n", info->start_block);
  wy_pf_log_msg(WY_LOG_DEBUG, ">> block_count = %d\n", info->block_count);
  publish_key_state(*info);
  return TEE_SUCCESS;
}

TEE_Result rpmb_read_blocks(rpmb_info *info, uint32_t start, uint8_t *buf, uint32_t len) {
  return for_each_block(info, start, len, [&](uint32_t b, size_t at, uint32_t n) {
    Plain_block block;
    TEE_Result r = virt(*info) ? read_virt_block(*info, b, block.b)
                               : rpmb_read(device_addr(*info, b), block.b, Block, info);
    if (r != TEE_SUCCESS) {
      WY_LOG_ERR("Failed, %s return 0x%x\n", virt(*info) ? "rpmb_read_virt_block" : "rpmb_read", r);
      return r;
    }
    memcpy(buf + at, block.b, n);
    return TEE_SUCCESS;
  });
}

TEE_Result rpmb_write_blocks(rpmb_info *info, uint32_t start, const uint8_t *data, uint32_t len) {
  return for_each_block(info, start, len, [&](uint32_t b, size_t at, uint32_t n) {
    Plain_block block;  // the last block zero-padded
    memcpy(block.b, data + at, n);
    TEE_Result r = virt(*info) ? write_virt_block(*info, b, block.b)
                               : rpmb_write(device_addr(*info, b), block.b, Block, info);
    if (r != TEE_SUCCESS)
      WY_LOG_ERR("Failed, %s return 0x%x\n", virt(*info) ? "rpmb_write_virt_block" : "rpmb_write", r);
    return r;
  });
}

void rpmb_region_reset_for_tests() {
  tee_mm_final(&bs.pool);
  bs = Binding_state{};
}

const binding_info *rpmb_binding_table() { return bs.copy.table; }
