// "VSD": VSD_QUERY_TA, one request at a time.
#include "verify_server.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "secmgr_ipc.h"
#include "sec_utils.h"
#include "wy_log.h"

namespace {

constexpr size_t Msg_bytes = kern::Max_words * 8;  // 504

// The request, copied once out of the message registers and read there.
class Vsd_request_reader {
 public:
  explicit Vsd_request_reader(unsigned words) : len_(size_t(words) * 8) {
    if (len_ > Msg_bytes) len_ = Msg_bytes;
    memcpy(buf_, kern::utcb()->mr, len_);
  }
  bool has_opcode() const { return len_ >= 4; }
  uint32_t opcode() const {
    uint32_t op;
    memcpy(&op, buf_, sizeof(op));
    return op;
  }
  // The next string: a u64 length at the next 8-byte boundary and that
  // many bytes. A length above 504 or past the message is no string.
  bool next_string(const uint8_t **s, uint64_t *len) {
    size_t at = (pos_ + 7) & ~size_t(7);
    if (at + 8 > len_) return false;
    uint64_t n;
    memcpy(&n, buf_ + at, sizeof(n));
    if (n > Vsd_string_max || n > len_ - at - 8) return false;
    *s = buf_ + at + 8;
    *len = n;
    pos_ = at + 8 + size_t(n);
    return true;
  }

 private:
  uint8_t buf_[Msg_bytes];
  size_t len_;
  size_t pos_ = 8;  // the strings follow the opcode word
};

// Up to `cap` bytes of a string, ended at its first NUL.
void bounded_copy(char *out, size_t cap, const uint8_t *s, uint64_t len) {
  size_t n = len < cap ? size_t(len) : cap;
  memcpy(out, s, n);
  out[n] = '\0';
}

// The TA UUID of 32 hex digits: the 11 fields of the dashless form.
bool parse_uuid(const uint8_t *s, uint64_t len, TEE_UUID *u) {
  char text[Vsd_field_size + 1];
  bounded_copy(text, Vsd_field_size, s, len);
  if (strlen(text) != 32) return false;
  for (int i = 0; i < 32; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  uint8_t *o = u->clockSeqAndNode;
  return sscanf(text, "%08x%04hx%04hx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", &u->timeLow,
                &u->timeMid, &u->timeHiAndVersion, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6],
                &o[7]) == 11;
}

}  // namespace

kern::Cap_idx Verify_namespace::last_image() {
  std::lock_guard l(verify_mutex_);
  return last_image_;
}

kern::Msg_tag Verify_namespace::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  // (1)
  if (tag.label != Vsd_label) return kern::Msg_tag(kern::Err::Badproto);
  Vsd_request_reader in(tag.words);
  if (in.has_opcode() && in.opcode() != VSD_QUERY_TA) return kern::Msg_tag(kern::Err::Nosys);
  // (2)
  std::lock_guard verify(verify_mutex_);
  // (3) The tee name; a name that begins with "tee" names the TA, else the
  // UUID string does. A request without its fields is refused here.
  const uint8_t *name_s = nullptr, *uuid_s = nullptr;
  uint64_t name_len = 0, uuid_len = 0;
  Vsd_query_request req;
  char name[Vsd_field_size + 1];
  if (!in.has_opcode() || !in.next_string(&name_s, &name_len)) return kern::Msg_tag(kern::Err::Noent);
  bounded_copy(name, Vsd_field_size, name_s, name_len);
  if (name[0] && strncmp(name, "tee", 3) == 0) {
    wy_pf_log_msg(WY_LOG_INFO, "lookup ta: name '%s' (%d)\n", name, int(name_len));
  } else if (!in.next_string(&uuid_s, &uuid_len) || !parse_uuid(uuid_s, uuid_len, &req.uuid)) {
    WY_LOG_ERR("invalid ta uuid in the request\n");
    return kern::Msg_tag(kern::Err::Noent);
  }
  // (4)
  req.name = name;
  req.name_len = uint32_t(strlen(name));
  // (5)
  int r = pipeline_(req);
  // (6) A refused image is deleted.
  if (r != 0) {
    WY_LOG_ERR("ta load failed err:%d\n", r);
    free_capability(req.ds);
    return kern::Msg_tag(kern::Err::Noent);
  }
  // (7.1) The image leaves the request.
  kern::Cap_idx image = req.ds;
  req.ds = kern::Cap_invalid;
  // (7.2) The kernel-object protocol's decrement (op 0, amount 1): from now
  // on the loader and the TA it hands the image to hold it.
  kern::Utcb *u = kern::utcb();
  u->mr[0] = 0;
  u->mr[1] = 1;
  kern::ipc_call(image, kern::Msg_tag(kern::Proto::Kobject, 2));
  // (7.3) Only the manager's own copy of the previous image goes.
  if (!kern::cap_is_invalid(last_image_)) {
    kern::cap_drop(last_image_);
    wy_pf_log_msg(WY_LOG_DEBUG, "free previous cap\n");
  }
  // (7.4), (7.5)
  last_image_ = image;
  wy_pf_log_msg(WY_LOG_DEBUG, "Load ta passed!\n");
  ios.reset_out();
  ios.put_cap(image, kern::Rights::RW);
  return ios.tag(0);
}

void start_verify_server(const std::function<void(bool)> &bound) {
  // (1)
  kern::Registry registry;
  static Verify_namespace *vsd = new Verify_namespace;  // lives with the process
  if (kern::cap_is_invalid(registry.register_obj(vsd, "VSD"))) {
    WY_LOG_ERR("failed to register verify namespace\n");
    bound(false);
    return;
  }
  bound(true);
  // (2)
  registry.loop();
}
