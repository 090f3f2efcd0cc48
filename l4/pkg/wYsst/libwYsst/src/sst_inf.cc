// The queries on "sst_inf": one call each; the texts of a failure go as
// lines to the standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "sst_inf_protocol.h"
#include "wy_sst.h"

namespace {

// A reply of the server: its label (or the IPC's failure), and for data
// replies the u16 length and the bytes.
struct Inf_reply {
  long result = 0;  // 0, or negative
  uint64_t word0 = 0;
  uint16_t len = 0;
  uint8_t data[504] = {};
};

// (1) The gate, (2) the call, (3) the reply checked: 0, -2 (no "sst_inf")
// or -3 (`failure` printed).
int inf_call(uint32_t op, uint32_t index, bool data_reply, const char *failure, Inf_reply &r) {
  kern::Cap_idx gate = kern::get_cap("sst_inf");
  // The service can be missing in two ways: the name gives no index, or the index holds no usable
  // capability.
  if (kern::cap_is_invalid(gate) || !kern::cap_valid(gate)) {
    printf("failed to get 'sst_inf' capability\n");
    return -2;
  }
  kern::Utcb *u = kern::utcb();
  // Index 3 gives op | 3 << 32, so both values fit the single word announced in the tag.
  u->mr[0] = uint64_t(op) | uint64_t(index) << 32;  // the index as the u32 at offset 4
  kern::Msg_tag t;
  {
    // Offers no receive slot for the length of the call; the block ends the scope before the reply
    // is examined.
    kern::Rcv_scope none({});
    t = kern::ipc_call(gate, kern::Msg_tag(Sst_inf_protocol, 1));
  }
  // The order matters: after a failed IPC the label is no answer of the server. A label above 0
  // passes as success, and an item counts as two words against the limit.
  if (t.has_error())
    r.result = kern::ipc_error_result(u->error);
  else if (t.label < 0)
    r.result = long(t.label);
  else if (unsigned(t.words) + 2u * t.items > kern::Max_words || t.words < 1)
    r.result = kern::Short_reply;
  if (r.result == 0) {
    r.word0 = u->mr[0];
    if (data_reply) {
      // A claimed length of 12 needs 14 bytes and fits two words; 15 would need 17 and is refused.
      // Since the words received are the bound, Inf_reply::data must hold whatever a full message
      // can carry after the length.
      memcpy(&r.len, u->mr, 2);
      if (2u + r.len > t.words * 8u)
        r.result = kern::Short_reply;  // shorter than it claims
      else
        memcpy(r.data, reinterpret_cast<const uint8_t *>(u->mr) + 2, r.len);
    }
  }
  // The cause stays in r.result; the caller gets -3 for all of these failures.
  if (r.result != 0) {
    printf("%s\n", failure);
    return -3;
  }
  return 0;
}

int invalid() {
  printf("invalid parameters\n");
  return -1;
}

// Compares in 64 bits, so the u16, u32 and u64 lengths of the callers are not cut before the
// smaller one is chosen.
size_t min_of(uint64_t a, uint64_t b) { return size_t(a < b ? a : b); }

}  // namespace

// *len is the room in buf on entry and the bytes copied on return. A longer value is cut without
// an error, and a failure leaves *len as it was.
extern "C" int wy_pf_info_get_psn(void *buf, uint32_t *len) {
  if (!buf || !len) return invalid();
  Inf_reply r;
  if (int e = inf_call(SST_INF_QUERY_PSN, 0, true, "failed to get psn", r)) return e;
  size_t n = min_of(r.len, *len);
  memcpy(buf, r.data, n);
  *len = uint32_t(n);
  return 0;
}

extern "C" int sst_query_unique_id(void *buf, uint64_t *len) {
  if (!buf || !len) return invalid();
  Inf_reply r;
  if (int e = inf_call(SST_INF_QUERY_UNIQUE_ID, 0, true, "failed to get unique id client", r)) return e;
  // Just the low 16 bits of the caller's length count: 65546 allows 10 bytes, and 65536 allows
  // none yet still returns 0.
  size_t n = min_of(r.len, *len % 65536);
  memcpy(buf, r.data, n);
  *len = n;
  return 0;
}

extern "C" int sst_query_chip_id(uint32_t *id) {
  if (!id) return invalid();
  Inf_reply r;
  if (int e = inf_call(SST_INF_QUERY_CHIP_ID, 0, false, "failed to get unique id client", r)) return e;
  *id = uint32_t(r.word0);
  return 0;
}

// The length must match exactly. A shorter reply still returns 0 and leaves the end of buf
// untouched.
extern "C" int sst_query_rotinfo(void *buf, uint64_t len) {
  if (!buf || len != Sst_inf_rotinfo_len) return invalid();
  Inf_reply r;
  if (int e = inf_call(SST_INF_QUERY_ROTINFO, 0, true, "failed to get keymaster rotinfo", r)) return e;
  memcpy(buf, r.data, min_of(r.len, Sst_inf_rotinfo_len));
  return 0;
}

// len may exceed one record, and then up to len bytes of the reply are copied, not just the
// record.
extern "C" int sst_query_teedev(uint32_t index, void *buf, uint64_t len) {
  if (!buf || len < Sst_inf_teedev_record_len) return invalid();
  Inf_reply r;
  if (int e = inf_call(SST_INF_QUERY_TEEDEV, index, true, "failed to get TEE device", r)) return e;
  memcpy(buf, r.data, min_of(r.len, len));
  return 0;
}

extern "C" int wy_pf_get_dev_para(void *buf) { return sst_query_teedev(4, buf, Sst_inf_teedev_record_len); }

// On success the caller owns *out and releases it with free. On failure *out is not written, and
// the codes of the inner queries are all turned into -1.
extern "C" int wy_pf_info_get_deviceinfo(wy_pf_deviceinfo **out) {
  if (!out) return invalid();
  uint8_t id[64];
  uint64_t id_len = sizeof(id);
  if (sst_query_unique_id(id, &id_len) != 0) {
    printf("failed to get unique id\n");
    return -1;
  }
  uint32_t chip = 0;
  if (sst_query_chip_id(&chip) != 0) {
    printf("failed to get chip id\n");
    return -1;
  }
  auto *rec = static_cast<wy_pf_deviceinfo *>(malloc(sizeof(wy_pf_deviceinfo)));
  if (!rec) {
    printf("failed to malloc memory(%d)\n", int(sizeof(wy_pf_deviceinfo)));
    return -1;
  }
  memset(rec, 0, sizeof(*rec));
  rec->tag = 9;
  rec->chip_id = chip;
  // The cut to the record's room comes before the regrouping, so it decides which group is the
  // last.
  rec->id_len = uint32_t(min_of(id_len, sizeof(rec->id)));
  // Whole groups of four reversed; a shorter last group as it is.
  for (uint32_t g = 0; g < rec->id_len; g += 4) {
    // n is what remains from this group on. For "0123456789" it is 10, 6 and 2, which gives
    // "3210", "7654" and then "89" in its own order.
    uint32_t n = rec->id_len - g;
    for (uint32_t i = 0; i < 4 && i < n; ++i) rec->id[g + i] = n >= 4 ? id[g + 3 - i] : id[g + i];
  }
  *out = rec;
  return 0;
}
