// open_verified_ta: one VSD_QUERY_TA on "VSD".
#include <cstring>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "wy_log.h"
#include "wy_sec_verify.h"

namespace {

// The text of a negative platform error number.
const char *error_text(long e) {
  // Serves the log line only; the caller of open_verified_ta gets Failed for all of these. Codes
  // of -2000 and below are reported as IPC failures, other unlisted ones as a plain error.
  switch (e) {
    case kern::Err::Noent: return "no such entry";
    case kern::Err::Nomem: return "out of memory";
    case kern::Err::Access: return "permission denied";
    case kern::Err::Inval: return "invalid argument";
    case kern::Err::Nosys: return "operation not supported";
    case kern::Err::Badproto: return "wrong protocol";
    default: return e <= -2000 ? "IPC failure" : "error";
  }
}

// A string of 1 to 40 characters.
bool field_ok(const char *s) {
  if (!s || !*s) return false;
  // The limit of 41 stops the scan early on a long string: 40 characters give 40 and pass, 41 or
  // more give 41 and fail.
  return strnlen(s, Vsd_field_size + 1) <= Vsd_field_size;
}

}  // namespace

int open_verified_ta(const char *tee_name, const char *ta_uuid, const kern::Cap_idx &slot) {
  // (1) Both strings, in this order.
  if (!field_ok(tee_name) || !field_ok(ta_uuid)) return Vsd_open::Bad_argument;
  // (2) The 40-byte fields, zero-padded.
  Vsd_query_msg q{};
  // A string of 40 characters fills the field and leaves no NUL, so the receiver must go by the
  // length word.
  memcpy(q.tee_name, tee_name, strnlen(tee_name, Vsd_field_size));
  memcpy(q.ta_uuid, ta_uuid, strnlen(ta_uuid, Vsd_field_size));
  // (3)
  kern::Cap_idx ds = slot;
  if (kern::cap_is_invalid(ds)) {
    WY_LOG_ERR("ta content is invalid.\n");
    return Vsd_open::Bad_slot;
  }
  // (4)
  kern::Cap_idx vsd = kern::get_cap("VSD");
  if (kern::cap_is_invalid(vsd) || !kern::cap_valid(vsd)) {
    WY_LOG_ERR("permission denied.\n");
    return Vsd_open::No_server;
  }
  // (5) The request and one receive window for the image.
  q.opcode = VSD_QUERY_TA;
  // The lengths are those of the padded fields: a UUID of 32 digits goes out as 40 bytes with
  // eight NULs.
  q.tee_name_len = Vsd_field_size;
  q.ta_uuid_len = Vsd_field_size;
  kern::Utcb *u = kern::utcb();
  memcpy(u->mr, &q, sizeof(q));
  // The receive buffers belong to the thread, not to this call. They are put back after it
  // whatever the outcome, or a later IPC could receive into the caller's slot.
  kern::Rcv_bufs saved = u->rcv;
  u->rcv = kern::Rcv_bufs{};
  u->rcv.caps[0] = ds;
  u->rcv.ncaps = 1;
  kern::Msg_tag t = kern::ipc_call(vsd, kern::Msg_tag(Vsd_label, Vsd_query_words));
  // The label is the server's answer only if the IPC itself went through; otherwise the error in
  // the UTCB gives the status.
  long status = t.has_error() ? kern::ipc_error_result(u->error) : long(t.label);
  u->rcv = saved;
  // (6)
  if (status != 0) {
    WY_LOG_ERR("query verified ta failed: %s (%d).\n", error_text(status), int(status));
    return Vsd_open::Failed;
  }
  return Vsd_open::Ok;
}
