// The notification command handlers.
#include "nq_handlers.h"

#include "gate_services.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kta_loader_protocol.h"
#include "nq_cmd.h"
#include "nq_dispatcher.h"
#include "smc_call.h"
#include "start_gates.h"
#include "wy_log.h"

namespace {

// "sst_key" of the storage server: protocol label 71, {u32 operation}.
constexpr int64_t Sst_key_proto = 71;
constexpr uint32_t SST_KEY_WRITE_LOG_KEY = 0;

// The forward servers' messages.
constexpr uint64_t Forward_op_open = 1;
constexpr uint64_t Forward_op_close = 2;

// The highest log level NQ_CMD_CONFIG passes to the secure monitor.
constexpr uint64_t Max_log_level = 7;

// A capability of the table that holds an object, or Cap_invalid.
kern::Cap_idx find_valid(const char *name) {
  kern::Cap_idx c = kern::get_cap(name);
  if (kern::cap_is_invalid(c) || !kern::cap_valid(c)) return kern::Cap_invalid;
  return c;
}

long call_result(kern::Msg_tag t) {
  return t.has_error() ? kern::ipc_error_result(kern::utcb()->error) : long(t.label);
}

kern::Cap_idx forward_target(uint64_t id) {
  for (const nq_forward_row &r : nq_forward_table)
    if (r.id == id) return find_valid(r.cap_name);
  return kern::Cap_invalid;
}

}  // namespace

const nq_forward_row nq_forward_table[5] = {
    {102, "km_server_sta"}, {110, "gp_server"},     {160, "tui_display_c"},
    {161, "tui_notice_c"},  {200, "tester_server"},
};

// ---------------------------------------------------------------------------
// Forward table
// ---------------------------------------------------------------------------

void handle_forward_open(nq_entry *e) {
  kern::Cap_idx c = forward_target(e->type);
  if (kern::cap_is_invalid(c)) return;
  kern::Utcb *u = kern::utcb();
  u->mr[0] = Forward_op_open;
  u->mr[1] = e->param0;
  u->mr[2] = uint32_t(e->param1);
  (void)kern::ipc_call(c, kern::Msg_tag(0, 3));
}

void handle_forward_close(nq_entry *e) {
  kern::Cap_idx c = forward_target(e->type);
  if (kern::cap_is_invalid(c)) return;
  kern::utcb()->mr[0] = Forward_op_close;
  (void)kern::ipc_call(c, kern::Msg_tag(0, 1));
}

// ---------------------------------------------------------------------------
// The file buffer and the log key
// ---------------------------------------------------------------------------

int sst_write_log_key() {
  kern::Cap_idx c = find_valid("sst_key");
  if (kern::cap_is_invalid(c)) {
    WY_LOG_ERR("failed to get 'sst_key' capability\n");
    return -1;
  }
  kern::utcb()->mr[0] = SST_KEY_WRITE_LOG_KEY;
  long r = call_result(kern::ipc_call(c, kern::Msg_tag(Sst_key_proto, 1)));
  if (r < 0) {
    WY_LOG_ERR("failed to write encrypt log key.\n");
    return -2;
  }
  return 0;
}

void setup_secure_service(nq_entry *e) {
  // (1)
  if (e->type != NQ_TYPE_VFS) return;
  // (2) The file service hands out the first values it saw; a later
  // registration only updates the record.
  if (Service_thread *rec = service_record(Gate_service::Vfs)) {
    rec->value1.store(e->param0, std::memory_order_relaxed);
    rec->value2.store(e->param1, std::memory_order_relaxed);
    rec->ready.store(1, std::memory_order_release);
  }
  // (3), (4) The ready flag stays set either way.
  int r = sst_write_log_key();
  if (r < 0) WY_LOG_ERR("failed, sst_write_log_key return %d\n", r);
}

// ---------------------------------------------------------------------------
// The start of the core TEE
// ---------------------------------------------------------------------------

void handle_boot_tee(nq_entry *) {
  boot_request_gate().release();
  boot_done_gate().take();
  // The gate stays open once the phase has ended: a repeated
  // NQ_CMD_BOOT_TEE is answered as soon as the TEE has started, at once
  // after that, and never holds a worker for ever.
  boot_done_gate().release();
}

// ---------------------------------------------------------------------------
// Client requests for the TA loader
// ---------------------------------------------------------------------------

void handle_clientapi_request(nq_entry *e) {
  // (1)
  uint32_t sub = uint32_t(e->type);
  uint64_t pa = e->param0;
  uint32_t size = uint32_t(e->param1);
  // (2)
  kern::Cap_idx loader = find_valid("kta_loader");
  if (kern::cap_is_invalid(loader)) {
    WY_LOG_ERR("Get 'kta_loader' cap failed\n");
    return;
  }
  kern::Utcb *u = kern::utcb();
  switch (sub) {
    case NQ_CLIENTAPI_REQUEST: {
      // (3) An idle handler's gate, then the request on it.
      kern::Cap_idx handler = kern::cap_alloc();
      if (kern::cap_is_invalid(handler)) {
        WY_LOG_ERR("fail to allocate kta_service_cap\n");
        return;
      }
      u->mr[0] = KTA_LOADER_GET_CAP;
      u->rcv.caps[0] = handler;
      u->rcv.ncaps = 1;
      long r = call_result(kern::ipc_call(loader, kern::Msg_tag(0, 1)));
      u->rcv.ncaps = 0;
      if (r != 0) {
        WY_LOG_ERR("fail to query capability from kta_loader (%ld)\n", r);
        kern::cap_free(handler);
        return;
      }
      // Without an idle handler the slot is empty: the call fails and the
      // request is not carried out. Its result travels in the pool.
      u->mr[0] = KTA_HANDLER_CLIENT_REQUEST;
      u->mr[1] = pa;
      u->mr[2] = size;
      (void)kern::ipc_call(handler, kern::Msg_tag(0, 3));
      kern::cap_free(handler);
      return;
    }
    case NQ_CLIENTAPI_REGISTER_SHM: {
      // (4)
      u->mr[0] = KTA_LOADER_REGISTER_SHM_POOL;
      u->mr[1] = pa;
      u->mr[2] = size;
      long r = call_result(kern::ipc_call(loader, kern::Msg_tag(0, 3)));
      if (r != 0) WY_LOG_ERR("fail to register share memory pool to kta_loader (%ld)\n", r);
      return;
    }
    default:
      // (5)
      WY_LOG_ERR("Unknown NQ command (%u)\n", sub);
      return;
  }
}

// ---------------------------------------------------------------------------
// Log level
// ---------------------------------------------------------------------------

void handle_config_request(nq_entry *e) {
  if (!e || e->type != NQ_TYPE_LOG_LEVEL) {
    WY_LOG_ERR("Invalid configuration request !!!\n");
    return;
  }
  if (e->param0 > Max_log_level) {
    WY_LOG_ERR("beyond the log level config range [%d] \n", int(e->param0));
    return;
  }
  uint64_t level = e->param0;
  (void)do_smc_call(T_SET_LOG_LEVEL, &level, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

void register_handlers(Nq_dispatcher &d) {
  d.add_async_handler(NQ_CMD_FORWARD_OPEN, 1, handle_forward_open);
  d.add_async_handler(NQ_CMD_SETUP_SECURE_SERVICE, 1, setup_secure_service);
  d.add_async_handler(NQ_CMD_BOOT_TEE, 1, handle_boot_tee);
  d.add_async_handler(NQ_CMD_CLIENTAPI, 1, handle_clientapi_request);
  d.add_async_handler(NQ_CMD_FORWARD_CLOSE, 1, handle_forward_close);
  d.add_async_handler(NQ_CMD_CONFIG, 1, handle_config_request);
  d.add_sync_handler(NQ_CMD_REE_ANSWER, handle_ree_answer);
}
