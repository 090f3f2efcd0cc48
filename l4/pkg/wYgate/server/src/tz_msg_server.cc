// The message service (start-up reports, message state) and the
// interrupt-state service.
#include <cstdio>

#include "kern/ipc.h"
#include "smc_call.h"
#include "tz_servers.h"
#include "wy_log.h"
#include "wygate_services.h"

// ---------------------------------------------------------------------------
// "wygate_msg"
// ---------------------------------------------------------------------------

namespace {

std::atomic<kern::Cap_idx> g_report_thread{kern::Cap_invalid};
// Cleared by the message service's thread once it has passed on
// CORE_TEE_FINISHED; that thread is the only sender of start-up words.
std::atomic<bool> g_reports_open{true};

// Prints the report line (the normal world's agent reads standard output)
// and hands the word to the main thread, once start-up is over no more.
void report(const char *what, long status, uint64_t word) {
  printf("%s status =%ld\n", what, status);
  fflush(stdout);
  if (!g_reports_open.load()) return;  // nobody takes start-up words any more
  if (word == CORE_TEE_FINISHED) g_reports_open.store(false);
  kern::Utcb *u = kern::utcb();
  u->mr[0] = word;
  kern::Msg_tag t = kern::ipc_send(g_report_thread.load(), kern::Msg_tag(0, 1), kern::Timeout_never);
  long err = t.has_error() ? kern::ipc_error_result(u->error) : long(t.label);
  if (err != 0) WY_LOG_ERR("failed to send message, err=%d\n", int(err));
}

}  // namespace

void set_report_thread(kern::Cap_idx thread) { g_report_thread.store(thread); }
bool reports_open() { return g_reports_open.load(); }

kern::Msg_tag TZ_msg_server::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (tag.words < 1) return kern::Msg_tag(kern::Err::Nosys);
  uint64_t op = ios.get<uint64_t>();
  switch (op) {
    case WOLK_msg_From_SERVICE: {
      uint64_t status = ios.get<uint64_t>();  // 0 when absent
      report("WOLK_msg_From_SERVICE", long(status), status);
      break;
    }
    case WOLK_msg_From_TEE:
      report("WOLK_msg_From_TEE", 0, 0);
      break;
    case WOLK_msg_From_SERVICE_Finish:
      report("WOLK_msg_From_SERVICE_Finish", 0, CORE_SERVICE_FINISHED);
      break;
    case WOLK_msg_From_TEE_Finish:
      report("WOLK_msg_From_TEE_Finish", 0, CORE_TEE_FINISHED);
      break;
    case WOLK_msg_Set_State: {
      uint32_t value = ios.get<uint32_t>();
      if (value == 1)
        (void)do_smc_call(T_MSG_STATE_ON, nullptr, nullptr, nullptr);
      else if (value == 0)
        (void)do_smc_call(T_MSG_STATE_OFF, nullptr, nullptr, nullptr);
      else
        return kern::Msg_tag(0);
      break;
    }
    default:
      return kern::Msg_tag(kern::Err::Nosys);
  }
  ios.reset_out();
  ios.put<uint32_t>(0);
  return ios.tag(0);
}

// ---------------------------------------------------------------------------
// "wygate_irq_state"
// ---------------------------------------------------------------------------

namespace {

struct Irq_op {
  uint32_t op;
  uint64_t smc;
  bool with_argument;
  bool error_level;  // the PPI operations log at error level
  const char *start, *end;
};

constexpr Irq_op Irq_ops[] = {
    {IRQ_STATE_SET_FIQ, T_SET_IRQ_AS_FIQ, true, false, "Set interrupt as FIQ[start]\n",
     "Set interrupt as FIQ[end]\n"},
    {IRQ_STATE_SET_IRQ, T_SET_IRQ_AS_IRQ, true, false, "set interrupt as IRQ[start]\n",
     "set interrupt as IRQ[end]\n"},
    {IRQ_STATE_TRIGGER_SGI, T_TRIGGER_SGI, false, false, "trigger software interrupt [start]\n",
     "trigger software interrupt [end]\n"},
    {IRQ_STATE_SET_PPI_FIQ, T_SET_PPI_AS_FIQ, false, true, "Set PPI as FIQ[start]\n",
     "Set PPI as FIQ[end]\n"},
    {IRQ_STATE_SET_PPI_IRQ, T_SET_PPI_AS_IRQ, false, true, "set PPI as IRQ[start]\n",
     "set PPI as IRQ[end]\n"},
};

void irq_log(const Irq_op &o, const char *line) {
  if (o.error_level)
    WY_LOG_ERR("%s", line);
  else
    wy_pf_log_msg(WY_LOG_DEBUG, "%s", line);
}

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

kern::Msg_tag TZ_drm_server::dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) {
  // (1) The record's length byte, at most IRQ_STATE_MAX_DATA of it used.
  unsigned len = ios.get<uint8_t>();
  wy_pf_log_msg(WY_LOG_DEBUG, "data_len [%d]\n\n", int(len));
  if (len > IRQ_STATE_MAX_DATA) {
    WY_LOG_ERR("[ERROR] Data len more than [0x20][0x%x]\n\n", len);
    len = IRQ_STATE_MAX_DATA;
  }
  // (2) Copied once into local memory; bytes the message lacks read as 0.
  (void)ios.get<uint8_t>();  // capability count, not examined
  uint8_t data[IRQ_STATE_MAX_DATA] = {};
  for (unsigned i = 0; i < len; ++i) data[i] = ios.get<uint8_t>();
  uint32_t op = data[0];
  uint64_t irq = le32(data + 1), arg = le32(data + 5);
  // (3)
  wy_pf_log_msg(WY_LOG_DEBUG, "TZ_drm_server opcode(%d) ..irq(%d)..\n", int(op), int(irq));
  // (4)
  for (const Irq_op &o : Irq_ops) {
    if (o.op != op) continue;
    irq_log(o, o.start);
    (void)do_smc_call(o.smc, &irq, o.with_argument ? &arg : nullptr, nullptr);
    irq_log(o, o.end);
    // A wy_sys_ipc_msg of data length 4 holding 0.
    ios.reset_out();
    ios.put<uint8_t>(4);
    ios.put<uint8_t>(0);
    ios.put<uint32_t>(0);
    return ios.tag(0);
  }
  return kern::Msg_tag(kern::Err::Nosys);
}
