// The front end: pool registration, handler search, and the client requests
// of the pool.
#include "front_end.h"

#include <cstring>

#include "globals.h"
#include "kern/caps.h"
#include "kern/kip.h"
#include "kern/task.h"
#include "kta_loader_protocol.h"
#include "session.h"
#include "tee_result.h"
#include "wy_log.h"
#include "wy_pf_mm.h"

namespace KtaLoader {

namespace Pt = Kta_param_type;

// ---------------------------------------------------------------------------
// Kta_shm_pool
// ---------------------------------------------------------------------------

Kta_shm_pool shm_pool;

namespace {

// Flags of the pool's mapping: non-secure, read and write.
constexpr uint32_t Pool_map_flags = 5;

int default_pool_map(uint64_t pa, uint32_t size, uint32_t flags, void **va) {
  return wy_pf_mm_map(pa, size, flags, va);
}

// Holds a callable function at all times: it starts as the default, and set_pool_map turns null
// back into the default, so register_shm_pool calls it without a check.
std::atomic<Pool_map_fn> g_pool_map{default_pool_map};

}  // namespace

// Compares the last bytes, both inclusive, instead of one-past-the-end addresses, so a pool that
// reaches the top of the address space still works. With a pool at 0x1000 of size 0x100, last is
// 0x10ff: pa 0x10f0 with len 0x10 ends at 0x10ff and fits, len 0x11 ends at 0x1100 and does not.
bool Kta_shm_pool::contains(uint64_t pa, uint64_t len) const {
  if (!registered()) return false;
  uint64_t base = pa_, size = size_;
  if (size == 0) return false;
  uint64_t last = base + size - 1;
  if (last < base) return false;  // the pool would wrap
  if (pa < base) return false;
  // An empty range has no last byte, so pa + len - 1 cannot describe it. It may sit anywhere in
  // the pool or just behind its end, but never at address 0.
  if (len == 0) return pa != 0 && pa - base <= size;
  uint64_t end = pa + len - 1;
  if (end < pa) return false;  // the range would wrap
  return end <= last;
}

// Does no check of its own: the caller must have had a true answer from contains for the same
// address, otherwise the offset is meaningless.
uint8_t *Kta_shm_pool::at(uint64_t pa) const { return va_ + (pa - pa_); }

// The flag goes last and with release order, so a thread that sees it through an acquire load also
// sees the address, size and mapping stored before it.
void Kta_shm_pool::set(uint64_t pa, uint32_t size, void *va) {
  pa_ = pa;
  size_ = size;
  va_ = static_cast<uint8_t *>(va);
  registered_.store(true, std::memory_order_release);
}

void set_pool_map(Pool_map_fn fn) { g_pool_map.store(fn ? fn : default_pool_map); }

// Reports nothing to its caller. A failure is logged and leaves the pool unregistered, so a later
// call can try again; after the first success the mapping is never replaced.
void register_shm_pool(uint64_t pa, uint32_t size) {
  // (1)
  if (size == 0) {
    WY_LOG_ERR("shm pool size == 0\n");
    return;
  }
  // (2) Runs on the main thread only, so the test and the set cannot race.
  if (shm_pool.registered()) {
    wy_pf_log_msg(WY_LOG_INFO, "shm pool already registered\n");
    return;
  }
  // (3)
  void *va = nullptr;
  int r = g_pool_map.load()(pa, size, Pool_map_flags, &va);
  if (r != 0) {
    WY_LOG_ERR("failed (%d) to map shm pool\n", r);
    return;
  }
  // (4)
  shm_pool.set(pa, size, va);
  wy_pf_log_msg(WY_LOG_DEBUG, "shm_pool register success, pa 0x%llx va 0x%x size 0x%x\n",
                (unsigned long long)pa, unsigned(reinterpret_cast<uintptr_t>(va)), size);
}

// ---------------------------------------------------------------------------
// Request decoding
// ---------------------------------------------------------------------------

namespace {

// The loader's copy of the GlobalPlatform parameters of one request.
struct Gp_params {
  // Four bits for each parameter, parameter i at bit 4 * i.
  uint32_t types = 0;
  Kta_param p[Pt::Count] = {};
};

// Message parameter type -> GlobalPlatform type; 0 for an unknown one.
uint32_t gp_type(uint64_t attr) {
  switch (attr & KTA_MSG_ATTR_TYPE_MASK) {
    case KTA_MSG_ATTR_TYPE_VALUE_INPUT: return Pt::Value_input;
    case KTA_MSG_ATTR_TYPE_VALUE_OUTPUT: return Pt::Value_output;
    case KTA_MSG_ATTR_TYPE_VALUE_INOUT: return Pt::Value_inout;
    case KTA_MSG_ATTR_TYPE_TMEM_INPUT: return Pt::Memref_input;
    case KTA_MSG_ATTR_TYPE_TMEM_OUTPUT: return Pt::Memref_output;
    case KTA_MSG_ATTR_TYPE_TMEM_INOUT: return Pt::Memref_inout;
    // The caller skips the message type NONE before it asks, so None can only mean an unknown type
    // there.
    default: return Pt::None;
  }
}

// Message parameters (already read out of the pool) -> GlobalPlatform
// parameters. At most four.
uint32_t set_mem_param(const Kta_msg_param *mp, unsigned n, Gp_params &gp) {
  // Starts from all zeros, so a skipped parameter reads as type None with zero contents. After an
  // error gp may be half filled; both callers then return without using it.
  gp = Gp_params{};
  for (unsigned i = 0; i < n; ++i) {
    const Kta_msg_param &m = mp[i];
    if (m.attr & KTA_MSG_ATTR_META_FRAG_MASK) return Tee_result::Bad_parameters;
    // An absent parameter keeps its position: the ones behind it are not moved up, and copy_back
    // relies on equal indexes.
    if ((m.attr & KTA_MSG_ATTR_TYPE_MASK) == KTA_MSG_ATTR_TYPE_NONE) continue;
    uint32_t t = gp_type(m.attr);
    if (t == Pt::None) return Tee_result::Bad_parameters;
    if (Pt::is_memref(t)) {
      // The range check and the stored size use this same 32-bit value, so what was checked is
      // what the TA call gets.
      uint32_t size = uint32_t(m.b);
      if (!shm_pool.contains(m.a, size)) {
        WY_LOG_ERR("bad memref buffer pa 0x%llx size 0x%x\n", (unsigned long long)m.a, size);
        return Tee_result::Bad_parameters;
      }
      // Only the address and size are private copies. The buffer itself stays in the shared pool,
      // and its contents can change during the call.
      gp.p[i].memref.buffer = reinterpret_cast<uint64_t>(shm_pool.at(m.a));
      gp.p[i].memref.size = size;
    } else {
      // GlobalPlatform values are 32 bits wide; the upper halves of the message's 64-bit fields
      // are dropped.
      gp.p[i].value.a = uint32_t(m.a);
      gp.p[i].value.b = uint32_t(m.b);
    }
    // The type of parameter 2, for example, lands in bits 8 to 11, where Pt::get finds it again in
    // copy_back.
    gp.types |= t << (4 * i);
  }
  return Tee_result::Success;
}

// The size of a message with i parameters is also the offset of parameter i, since the parameters
// follow the header without a gap.
uint8_t *param_at(uint8_t *msg, unsigned i) { return msg + KTA_MSG_ARG_SIZE(i); }

void put32(uint8_t *msg, size_t off, uint32_t v) { memcpy(msg + off, &v, sizeof(v)); }
void put64(uint8_t *p, size_t off, uint64_t v) { memcpy(p + off, &v, sizeof(v)); }

// GlobalPlatform parameters -> message parameters first .. first + n, by
// the types that set_mem_param produced.
void copy_back(uint8_t *msg, unsigned first, unsigned n, const Gp_params &gp) {
  // Goes by the types in gp and never reads the attributes in the pool again, since the client may
  // have changed them during the call. Inputs and absent parameters are left untouched.
  for (unsigned i = 0; i < n; ++i) {
    uint8_t *p = param_at(msg, first + i);
    switch (Pt::get(gp.types, i)) {
      case Pt::Value_output:
      case Pt::Value_inout:
        // Widened to 64 bits, so the upper half of the client's field becomes zero.
        put64(p, offsetof(Kta_msg_param, a), gp.p[i].value.a);
        put64(p, offsetof(Kta_msg_param, b), gp.p[i].value.b);
        break;
      case Pt::Memref_output:
      case Pt::Memref_inout:
        // The data is already in the client's buffer; only the size, which the call may have
        // changed, has to go back, into the field it was read from.
        put64(p, offsetof(Kta_msg_param, b), gp.p[i].memref.size);
        break;
      default:
        break;
    }
  }
}

void read_params(const uint8_t *msg, unsigned n, Kta_msg_param *out) {
  // The caller must have bounded n by the length of out. That the parameters lie inside the pool
  // was settled by handle_client_request.
  for (unsigned i = 0; i < n; ++i) memcpy(&out[i], msg + KTA_MSG_ARG_SIZE(i), sizeof(Kta_msg_param));
}

constexpr unsigned Max_open_params = KTA_MSG_NUM_META_PARAMS + KTA_MSG_MAX_TA_PARAMS;

// Comparing n with the meta count first also keeps the subtraction from wrapping: n = 0 is refused
// there. On a refusal before TEE_OpenSession, session and origin keep what open_session put in
// them, 0 and Tee.
uint32_t open_checked(uint8_t *msg, uint32_t n, uint32_t *session, uint32_t *origin) {
  // The count first: no parameter is read before it is known to be sound.
  if (n < KTA_MSG_NUM_META_PARAMS || n - KTA_MSG_NUM_META_PARAMS > KTA_MSG_MAX_TA_PARAMS)
    return Tee_result::Bad_parameters;
  Kta_msg_param mp[Max_open_params];
  read_params(msg, n, mp);
  Open_meta meta;
  if (!decode_open_meta(mp[0], mp[1], &meta)) return Tee_result::Bad_parameters;
  Gp_params gp;
  uint32_t ret = set_mem_param(mp + KTA_MSG_NUM_META_PARAMS, n - KTA_MSG_NUM_META_PARAMS, gp);
  if (ret != Tee_result::Success) return ret;
  ret = TEE_OpenSession(default_context(), meta.ta, gp.types, gp.p, session, origin);
  // A failed open never shows the client a session number, whatever the call left in the variable.
  if (ret != Tee_result::Success) *session = 0;
  // Also done when the open failed, so sizes and values that the call set reach the client
  // together with the error.
  copy_back(msg, KTA_MSG_NUM_META_PARAMS, n - KTA_MSG_NUM_META_PARAMS, gp);
  return ret;
}

// The results go into the message for refused requests too, so the client finds an answer in the
// header in either case.
void open_session(uint8_t *msg, uint32_t n) {
  uint32_t session = 0, origin = Tee_origin::Tee;
  uint32_t ret = open_checked(msg, n, &session, &origin);
  put32(msg, offsetof(Kta_msg_arg, session), session);
  put32(msg, offsetof(Kta_msg_arg, ret), ret);
  put32(msg, offsetof(Kta_msg_arg, ret_origin), origin);
}

// There are no meta parameters here, so message parameter i is GlobalPlatform parameter i. The
// session and function come from the private header copy, not from the pool.
uint32_t invoke_checked(uint8_t *msg, const Kta_msg_arg &hdr, uint32_t *origin) {
  if (hdr.num_params > KTA_MSG_MAX_TA_PARAMS) return Tee_result::Bad_parameters;
  Kta_msg_param mp[KTA_MSG_MAX_TA_PARAMS] = {};
  read_params(msg, hdr.num_params, mp);
  Gp_params gp;
  uint32_t ret = set_mem_param(mp, hdr.num_params, gp);
  if (ret != Tee_result::Success) return ret;
  ret = InvokeCommand(hdr.session, hdr.func, gp.types, gp.p, origin);
  copy_back(msg, 0, hdr.num_params, gp);
  return ret;
}

void invoke_command(uint8_t *msg, const Kta_msg_arg &hdr) {
  uint32_t origin = Tee_origin::Tee;
  uint32_t ret = invoke_checked(msg, hdr, &origin);
  put32(msg, offsetof(Kta_msg_arg, ret), ret);
  put32(msg, offsetof(Kta_msg_arg, ret_origin), origin);
}

// A close carries no parameters; with any present the session stays open and the client gets
// Bad_parameters.
void close_session(uint8_t *msg, const Kta_msg_arg &hdr) {
  uint32_t ret = Tee_result::Bad_parameters;
  if (hdr.num_params == 0) {
    TEE_CloseSession(hdr.session);
    ret = Tee_result::Success;
  }
  put32(msg, offsetof(Kta_msg_arg, ret), ret);
  put32(msg, offsetof(Kta_msg_arg, ret_origin), Tee_origin::Tee);
}

}  // namespace

// The fields are big-endian in the octets. Memory bytes 12 34 56 78 arrive as the low half
// 0x78563412 of a and give timeLow 0x12345678.
TEE_UUID uuid_from_octets(uint64_t a, uint64_t b) {
  uint8_t o[16];
  memcpy(o, &a, 8);  // little-endian words: the octets as they lie in memory
  memcpy(o + 8, &b, 8);
  TEE_UUID u;
  u.timeLow = uint32_t(o[0]) << 24 | uint32_t(o[1]) << 16 | uint32_t(o[2]) << 8 | o[3];
  u.timeMid = uint16_t(o[4] << 8 | o[5]);
  u.timeHiAndVersion = uint16_t(o[6] << 8 | o[7]);
  memcpy(u.clockSeqAndNode, o + 8, 8);
  return u;
}

// Writes *out only when both parameters carry the exact meta attribute and the login type is
// known; on false it is untouched.
bool decode_open_meta(const Kta_msg_param &p0, const Kta_msg_param &p1, Open_meta *out) {
  if (p0.attr != KTA_MSG_ATTR_META_VALUE_INPUT || p1.attr != KTA_MSG_ATTR_META_VALUE_INPUT)
    return false;
  uint32_t login = uint32_t(p1.c);
  switch (login) {
    case KTA_MSG_LOGIN_PUBLIC:
    case KTA_MSG_LOGIN_USER:
    case KTA_MSG_LOGIN_GROUP:
    case KTA_MSG_LOGIN_APPLICATION:
    case KTA_MSG_LOGIN_APPLICATION_USER:
    case KTA_MSG_LOGIN_APPLICATION_GROUP:
      break;
    default:
      return false;
  }
  out->ta = uuid_from_octets(p0.a, p0.b);
  out->login = login;
  // A public login has no client identity, so whatever p1 carries in a and b is ignored.
  out->client = login == KTA_MSG_LOGIN_PUBLIC ? TEE_UUID{} : uuid_from_octets(p1.a, p1.b);
  return true;
}

// Until the whole message is known to lie in the pool there is no place to put a result, so these
// refusals are only logged.
void handle_client_request(uint64_t pa) {
  // (3) The header, 8-aligned inside the pool.
  if (pa % KTA_MSG_ARG_ALIGN != 0 || !shm_pool.contains(pa, KTA_MSG_HEADER_SIZE)) {
    WY_LOG_ERR("Bad arg address 0x%llx\n", (unsigned long long)pa);
    return;
  }
  // (4) Read once; the normal world may change the pool at any time.
  uint8_t *msg = shm_pool.at(pa);
  Kta_msg_arg hdr;
  memcpy(&hdr, msg, sizeof(hdr));
  // The count is widened before the size is computed, so a huge num_params gives a huge size that
  // fails the check instead of a small one that wrapped. From here on param_at stays inside the
  // pool for indexes below num_params.
  if (!shm_pool.contains(pa, KTA_MSG_ARG_SIZE(uint64_t(hdr.num_params)))) {
    WY_LOG_ERR("Bad arg address 0x%llx\n", (unsigned long long)pa);
    return;
  }
  // (5)
  switch (hdr.cmd) {
    case KTA_MSG_CMD_OPEN_SESSION: open_session(msg, hdr.num_params); break;
    case KTA_MSG_CMD_INVOKE_COMMAND: invoke_command(msg, hdr); break;
    case KTA_MSG_CMD_CLOSE_SESSION: close_session(msg, hdr); break;
    default: WY_LOG_ERR("Unknown client request cmd 0x%x\n", hdr.cmd); break;
  }
}

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

namespace {

std::atomic<void (*)(uint64_t)> g_retry_sleep{kern::sleep_ms};

// Busy while the handler runs one request, whatever happens in it; idle
// after it (a hand-out is spent by the request it was made for).
class Busy {
 public:
  // Overwrites any earlier state, so a request counts as Running whether or not its hand-out has
  // lapsed meanwhile.
  explicit Busy(std::atomic<uint32_t> &w) : w_(w) {
    w_.store(Kta_handler::Running, std::memory_order_release);
  }
  ~Busy() { w_.store(Kta_handler::Idle, std::memory_order_release); }
  Busy(const Busy &) = delete;
  Busy &operator=(const Busy &) = delete;

 private:
  std::atomic<uint32_t> &w_;
};

}  // namespace

Kta_handler::Kta_handler() {
  // The gate is what get_cap gives to clients; a handler without one would be useless, so the
  // failure ends the loader.
  if (kern::cap_is_invalid(server_.registry()->register_obj(this))) {
    WY_LOG_ERR("failed to create Kta_handler gate\n");
    kern::task_exit(kern::Err::Nomem);
  }
}

// The reply label is 0 whatever happened: the outcome of a request travels in its message in the
// pool.
kern::Msg_tag Kta_handler::dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) {
  Busy busy(busy_);  // (1)
  uint32_t op = ios.get<uint32_t>();
  uint64_t pa = ios.get<uint64_t>();
  if (op != KTA_HANDLER_CLIENT_REQUEST) {  // (2)
    WY_LOG_ERR("Unknown op %u\n", op);
  } else {
    handle_client_request(pa);  // (3) to (5)
  }
  return kern::Msg_tag(0);  // (6)
}

// An Idle handler is taken at once, a Running one never, and a Handed_out one again when its
// client has not used it in time. With lapse_us 2000 and a hand-out at 10000, a call at 11999 is
// refused and one at 12000 succeeds.
bool Kta_handler::hand_out(uint64_t now_us, uint64_t lapse_us) {
  uint32_t seen = busy_.load(std::memory_order_acquire);
  if (seen == Running) return false;
  if (seen == Handed_out && now_us - handed_out_us_.load(std::memory_order_relaxed) < lapse_us)
    return false;
  // The handler's thread may start or end a request meanwhile: then the
  // word is not the one seen, and this pass goes on to the next handler.
  if (!busy_.compare_exchange_strong(seen, Handed_out, std::memory_order_acq_rel)) return false;
  handed_out_us_.store(now_us, std::memory_order_relaxed);
  return true;
}

Kta_service_manager::Kta_service_manager(unsigned handlers) {
  for (unsigned i = 0; i < handlers; ++i) handlers_.push_back(new Kta_handler);
}

void Kta_service_manager::set_retry_sleep(void (*fn)(uint64_t ms)) {
  g_retry_sleep.store(fn ? fn : kern::sleep_ms);
}

// Takes the first free handler in order of creation. With none free it sleeps and tries again,
// blocking the calling thread for up to Get_cap_passes sleeps before it gives up with Cap_invalid.
// The gate returned still belongs to the handler.
kern::Cap_idx Kta_service_manager::get_cap() {
  const uint64_t lapse_us = Hand_out_lapse_ms * 1000;
  for (unsigned pass = 0; pass < Get_cap_passes; ++pass) {
    const uint64_t now = kern::now_us();
    for (Kta_handler *h : handlers_)
      if (h->hand_out(now, lapse_us)) return h->gate();
    wy_pf_log_msg(WY_LOG_WARN, "retry to get Kta_handler cap.\n");
    g_retry_sleep.load()(Get_cap_sleep_ms);
  }
  WY_LOG_ERR("failed to get Kta_handler cap.\n");
  return kern::Cap_invalid;
}

// ---------------------------------------------------------------------------
// "tee_server_s"
// ---------------------------------------------------------------------------

kern::Msg_tag Kta_loader_server::dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) {
  // All three fields are read before the operation is looked at; GET_CAP uses neither pa nor size.
  uint32_t op = ios.get<uint32_t>();
  uint64_t pa = ios.get<uint64_t>();
  uint32_t size = ios.get<uint32_t>();
  ios.reset_out();
  switch (op) {
    case KTA_LOADER_REGISTER_SHM_POOL:
      register_shm_pool(pa, size);
      break;
    case KTA_LOADER_GET_CAP:
      // Without the object rights of the item word 0xE8: here they would
      // hand the gateway the handler gate's receive end (docs/ta-loader.md).
      ios.put_cap(Global::service_manager.get_cap(), kern::Rights::RWS);
      break;
    default:
      WY_LOG_ERR("Unknown op %u\n", op);
      break;
  }
  return ios.tag(0);
}

}  // namespace KtaLoader
