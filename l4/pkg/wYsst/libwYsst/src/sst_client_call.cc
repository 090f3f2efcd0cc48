/*
 * Makes one request to the storage server and turns its outcome into a single number. Both result
 * and wide_result go through call, which stops at the first failure, logs it and leaves *reply
 * unwritten; the label is looked at only once call has returned 0. They differ in width: result
 * narrows the label to int, wide_result keeps all 64 bits.
 */
#include "sst_client_call.h"

#include "kern/caps.h"
#include "kern/ipc.h"
#include "sst_inf_protocol.h"

namespace sst_client {

int invalid_parameters(const char *function) {
  wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s failed ! invalid parameters\n", "sst", __LINE__,
                function, "");
  return -1;
}

int call(const char *gate_name, kern::Ipc_stream &out, const char *function, Reply *reply) {
  // (2)
  kern::Cap_idx gate = kern::get_cap(gate_name);
  if (kern::cap_is_invalid(gate) || !kern::cap_valid(gate)) {
    wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s failed ! query '%s' capability\n", "sst",
                  __LINE__, function, "", gate_name);
    return -1;
  }
  // (3), (4)
  if (out.overflow()) {
    wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s failed ! message too long\n", "sst", __LINE__,
                  function, "");
    return Result_not_sent;
  }
  kern::Msg_tag t;
  {
    kern::Rcv_scope none({});
    t = kern::ipc_call(gate, out.tag(Sst_client_protocol));
  }
  long r = 0;
  // The error is tested first, because the counts in the tag describe a reply only when the call
  // succeeded. An item takes two words, so 62 words and one item count as 64.
  if (t.has_error())
    r = kern::ipc_error_result(kern::utcb()->error);
  else if (unsigned(t.words) + 2u * t.items > kern::Max_words)
    r = kern::Short_reply;
  if (r != 0) {
    wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s failed ! %s return %ld\n", "sst", __LINE__,
                  function, "", function, r);
    return int(r);
  }
  reply->label = t.label;
  reply->words = t.words;
  return 0;
}

int label_result(const Reply &r, const char *function) {
  // The test uses the 64-bit label: 0xFFFF300F is positive here and not logged, although the int
  // returned below is -53233.
  if (r.label < 0)
    wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s failed ! %s return %d\n", "sst", __LINE__,
                  function, "", function, int(r.label));
  return int(r.label);
}

int result(const char *gate, kern::Ipc_stream &out, const char *function, Reply *reply) {
  Reply own;
  Reply &r = reply ? *reply : own;
  if (int e = call(gate, out, function, &r)) return e;
  return label_result(r, function);
}

// Through an int, a size of 0x100000000 would come back as 0.
int64_t wide_result(const char *gate, kern::Ipc_stream &out, const char *function) {
  Reply r;
  if (int e = call(gate, out, function, &r)) return e;
  if (r.label < 0)
    wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s failed ! %s return %lld\n", "sst", __LINE__,
                  function, "", function, (long long)r.label);
  return r.label;
}

}  // namespace sst_client
