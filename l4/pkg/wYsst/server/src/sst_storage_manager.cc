#include "sst_storage_manager.h"

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/meta.h"
#include "sst_register_protocol.h"
#include "sst_smc.h"
#include "sst_vfs.h"
#include "wy_crypto.h"
#include "wy_gate.h"
#include "wy_log.h"
#include "wy_sst.h"

namespace {

constexpr uint64_t Initial_gate_label = 0x1234;
const char Block_key_label[7] = {'q', 'i', 'v', 'a', 'r', 'n', 'd'};  // no NUL

// The 32 lower-case hex digits of a UUID (for log lines).
struct Uuid_hex {
  char s[33];
  explicit Uuid_hex(const TEE_UUID &u) {
    const uint8_t *o = u.clockSeqAndNode;
    snprintf(s, sizeof(s), "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid,
             u.timeHiAndVersion, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
  }
};

// The RPMB block key: digest 0x1000 (16 bytes) of the client key and the
// label "qivarnd".
int rpmb_block_key(const uint8_t (&client_key)[32], uint8_t (&out)[16]) {
  wy_cp_ctx *ctx = nullptr;
  uint32_t len = sizeof(out);
  int r = wy_pf_cp_open(&ctx, WY_CP_CLASS_DIGEST, WY_CP_MD_MD5);
  if (r == 0) r = wy_pf_cp_md_start(ctx);
  if (r == 0) r = wy_pf_cp_md_update(ctx, client_key, sizeof(client_key));
  if (r == 0) r = wy_pf_cp_md_update(ctx, Block_key_label, sizeof(Block_key_label));
  if (r == 0) r = wy_pf_cp_md_finish(ctx, out, &len);
  wy_pf_cp_close(ctx);
  return r;
}

}  // namespace

bool sst_storage_manager::Uuid_less::operator()(const TEE_UUID &a, const TEE_UUID &b) const {
  static_assert(sizeof(TEE_UUID) == 16);
  return memcmp(&a, &b, sizeof(TEE_UUID)) < 0;
}

sst_storage_manager::sst_storage_manager(kern::Registry &reg, const Sst_boot_params &boot)
    : reg_(reg), boot_(boot), rcv_slot_(kern::cap_alloc()) {}

sst_storage_manager::~sst_storage_manager() {
  for (Table &t : tables_)
    for (auto &[uuid, c] : t) {
      reg_.unregister_obj(c.get());
      kern::cap_free(c->gate());
    }
  if (!kern::cap_is_invalid(rcv_slot_)) kern::cap_free(rcv_slot_);
}

void sst_storage_manager::buffer_demand(kern::Rcv_bufs &bufs) const {
  if (bufs.ncaps < kern::Max_rcv_caps) bufs.caps[bufs.ncaps++] = rcv_slot_;
}

sst_storage_client *sst_storage_manager::find(const TEE_UUID &uuid, uint64_t kind) {
  if (kind >= tables_.size()) return nullptr;
  auto it = tables_[kind].find(uuid);
  return it == tables_[kind].end() ? nullptr : it->second.get();
}

kern::Msg_tag sst_storage_manager::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  kern::Msg_tag reply;
  if (!kern::single_interface(Sst_register_protocol, tag, &reply)) return reply;
  switch (ios.get<uint32_t>()) {
    case SST_MANAGER_REGISTER_CLIENT:
      return register_client(tag, ios);
    case SST_MANAGER_UNREGISTER_CLIENT:
      return unregister_client(tag, ios);
    default:
      return kern::Msg_tag(kern::Err::Nosys);
  }
}

// ---------------------------------------------------------------------------
// SST_MANAGER_REGISTER_CLIENT, in the steps (1) to (8)
// ---------------------------------------------------------------------------

kern::Msg_tag sst_storage_manager::register_client(kern::Msg_tag tag, kern::Ipc_stream &ios) {
  // (1) Five words and a received capability: the client's service gate,
  // now in the receive slot. The request is copied once.
  kern::Utcb *u = kern::utcb();
  if (tag.words < Sst_register_words || tag.items < 1) return kern::Msg_tag(kern::Short_reply);
  const uint64_t item_base = u->mr[tag.words], item_fp = u->mr[tag.words + 1];
  if (!(item_base & kern::Item::Received) || !kern::Fpage::is_obj(item_fp) ||
      !kern::cap_valid(rcv_slot_))
    return kern::Msg_tag(kern::Err::Inval);
  sst_register_request req;
  memcpy(&req, u->mr, sizeof(req));

  // (2) The table of the kind.
  if (req.kind != SST_KIND_RPMB && req.kind != SST_KIND_VFS) return kern::Msg_tag(kern::Err::Inval);
  if (req.kind == SST_KIND_RPMB && req.rpmb_size > UINT32_MAX) {
    WY_LOG_ERR("Failed! rpmb size 0x%llx does not fit the region descriptor.\n",
               (unsigned long long)req.rpmb_size);
    return kern::Msg_tag(kern::Err::Inval);
  }
  Table &table = tables_[req.kind];
  // (3)
  if (table.count(req.uuid)) {
    WY_LOG_ERR("uuid has been registered.\n");
    return kern::Msg_tag(kern::Err::Exist);
  }
  // Without valid boot parameters the root key is zero, and so would be
  // the secret of every key derived from it.
  if (!boot_.is_valid()) {
    WY_LOG_ERR("Failed! boot parameters are not valid, no storage client for %s.\n",
               Uuid_hex(req.uuid).s);
    return kern::Msg_tag(kern::Err::Access);
  }

  // (4) The client, holding the service gate from here on.
  kern::Cap_idx own_rcv = kern::cap_alloc();
  if (kern::cap_is_invalid(own_rcv)) return kern::Msg_tag(-1);
  auto c = std::make_unique<sst_storage_client>(req.uuid, uint32_t(req.kind), rcv_slot_, own_rcv);
  auto refuse = [&](long label) {
    c->release_service_cap();  // the receive slot stays the registry's
    return kern::Msg_tag(label);
  };

  // (5) sst_client_key; (6) the RPMB mode and region descriptor.
  if (derive_client_keys(*c, false) != 0) return refuse(-1);
  if (req.kind == SST_KIND_RPMB && req.rpmb_size > 0) {
    query_rpmb_mode(*c, uint32_t(req.rpmb_size));
    if (c->rpmb() && derive_client_keys(*c, true) != 0) return refuse(-1);
  }

  // (7)
  if (bind_client(*c) != 0) {
    WY_LOG_ERR("failed to bind storage client object, return %d\n", -1);
    return refuse(-1);
  }

  // (8) In the table; the gate to the registrar; a fresh receive slot.
  kern::Cap_idx gate = c->gate();
  wy_pf_log_msg(WY_LOG_DEBUG, "storage client %s kind %u registered\n", Uuid_hex(req.uuid).s,
                unsigned(req.kind));
  table.emplace(req.uuid, std::move(c));
  rcv_slot_ = kern::cap_alloc();
  ios.reset_out();
  ios.put_cap(gate, kern::Rights::RWS, 0);
  return ios.tag(0);
}

int sst_storage_manager::derive_client_keys(sst_storage_client &c, bool rpmb_key) {
  if (rpmb_key) {
    int r = rpmb_block_key(c.sst_client_key, c.rpmb()->block_key);
    if (r != 0) WY_LOG_ERR("Failed! rpmb block key, return %d\n", r);
    return r;
  }
  uint8_t root[32];
  boot_.copy_root_key(root, sizeof(root));
  c.sst_client_key_len = sizeof(c.sst_client_key);
  int r = sst_derive_key(root, sizeof(root), &c.uuid(), sizeof(TEE_UUID), c.sst_client_key,
                         &c.sst_client_key_len);
  mbedtls_platform_zeroize(root, sizeof(root));
  if (r != 0) WY_LOG_ERR("Failed! sst_client_key, return %d\n", r);
  return r;
}

void sst_storage_manager::query_rpmb_mode(sst_storage_client &c, uint32_t size) {
  uint64_t w[4];
  int r = sst_smc_call(T_GET_RPMB_VIR_FLAG, 0, 0, 0, w);
  if (r != 0) {
    // The client keeps no descriptor: its RPMB operations are refused.
    WY_LOG_ERR("Failed! T_GET_RPMB_VIR_FLAG, return %d\n", r);
    return;
  }
  const bool virt = w[0] != 0, key_programmed = w[1] == 0;
  wy_pf_log_msg(WY_LOG_INFO, "rpmb mode is %s.\n", virt ? "virtual" : "entity");
  rpmb_info info{};
  info.uuid = c.uuid();
  info.flags = (virt ? Rpmb_flag_virtual : 0) | (key_programmed ? Rpmb_flag_key_programmed : 0);
  info.size = size;
  info.start_block = 0;
  info.block_count = uint32_t((uint64_t{size} + Rpmb_block_size - 1) / Rpmb_block_size);
  info.block_size = Rpmb_block_size;
  info.setup = 0;
  c.fill_rpmb(info);  // the block key follows

  // Once per run, and only once the normal world's file service is there.
  if (!rpmb_published_ && wolk_vfs_ready()) {
    wy_pf_log_msg(WY_LOG_INFO,
                  "update rpmb status accroding to rpmb status which is saved in preloader.\n");
    if (virt)
      wolk_vfs_setprop("rpmb", "VIRTUAL");
    else
      wolk_vfs_setprop("rpmb.flag", key_programmed ? "ok" : "no");
    rpmb_published_ = true;
  }
}

long sst_storage_manager::bind_client(sst_storage_client &c) {
  kern::Cap_idx slot = kern::cap_alloc();
  long r = kern::cap_is_invalid(slot) ? long(kern::Err::Nomem)
                                      : kern::create_gate_bound(slot, reg_.thread(), Initial_gate_label);
  if (r < 0) {
    WY_LOG_ERR("failed to create ipc gate, return %ld\n", r);
    if (!kern::cap_is_invalid(slot)) kern::cap_free(slot);
    return -1;
  }
  if (kern::cap_is_invalid(reg_.register_obj_on(&c, slot))) {
    WY_LOG_ERR("failed to bind thread, return %ld\n", -1L);
    kern::cap_free(slot);  // the gate goes with its slot
    return -1;
  }
  c.set_gate(slot);
  return 0;
}

// ---------------------------------------------------------------------------
// SST_MANAGER_UNREGISTER_CLIENT
// ---------------------------------------------------------------------------

kern::Msg_tag sst_storage_manager::unregister_client(kern::Msg_tag tag, kern::Ipc_stream &) {
  if (tag.words < Sst_unregister_words) return kern::Msg_tag(kern::Short_reply);
  sst_unregister_request req;
  memcpy(&req, kern::utcb()->mr, sizeof(req));
  if (req.kind != SST_KIND_RPMB && req.kind != SST_KIND_VFS) return kern::Msg_tag(kern::Err::Inval);
  Table &table = tables_[req.kind];
  auto it = table.find(req.uuid);
  if (it == table.end()) return kern::Msg_tag(0);
  // The gate goes from every space that holds it: a holder's next call
  // fails. Then the client and its slots.
  sst_storage_client &c = *it->second;
  reg_.unregister_obj(&c);
  kern::cap_free(c.gate());
  // The client's files still open in the normal world go with it.
  sst_vfs_close_files(c);
  wy_pf_log_msg(WY_LOG_DEBUG, "storage client %s kind %u unregistered\n", Uuid_hex(req.uuid).s,
                unsigned(req.kind));
  table.erase(it);
  return kern::Msg_tag(0);
}
