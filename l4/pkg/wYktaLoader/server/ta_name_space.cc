// The TA image namespace "ta_ns" and its per-task ports.
#include "ta_name_space.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/stream.h"
#include "wy_log.h"
#include "wy_sec_verify.h"

namespace KtaLoader {

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

Image::~Image() {
  if (kern::cap_is_invalid(cap_)) return;
  if (handed_over()) kern::cap_drop(cap_);
  else kern::cap_free(cap_);
}

// The first three fields are printed as numbers and the last eight bytes one by one, giving 8 + 4
// + 4 + 16 = 32 digits and the terminator. timeLow 0xa1b2c3d4, timeMid 0xe5f6 and timeHiAndVersion
// 0x0718 start the text with "a1b2c3d4e5f60718".
void uuid_hex(const TEE_UUID &u, char *out) {
  const uint8_t *o = u.clockSeqAndNode;
  snprintf(out, 33, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid,
           u.timeHiAndVersion, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
}

Image_ref open_by_path(const char *path) {
  const char *slash = strchr(path, '/');
  char ns_name[kern::Max_cap_name + 1] = {};
  // Only the first slash divides the path: "rom/test_kta" asks "rom" for "test_kta". A path
  // without a slash, with a namespace name that does not fit the buffer, or with nothing after the
  // slash is refused before a slot is allocated.
  if (!slash || size_t(slash - path) > kern::Max_cap_name || !slash[1]) {
    WY_LOG_ERR("cannot open '%s'\n", path);
    return nullptr;
  }
  memcpy(ns_name, path, size_t(slash - path));
  kern::Cap_idx ns = kern::get_cap(ns_name);
  kern::Cap_idx slot = kern::cap_alloc();
  if (kern::cap_is_invalid(ns) || kern::cap_is_invalid(slot)) {
    WY_LOG_ERR("cannot open '%s': no namespace '%s' or no slot\n", path, ns_name);
    // Both lookups have run by now, so a slot may exist although the namespace does not, and it
    // has no owner yet.
    if (!kern::cap_is_invalid(slot)) kern::cap_free(slot);
    return nullptr;
  }
  // The namespace protocol's query: u32 op 0, the rest of the path.
  kern::Ipc_stream ios;
  ios.put<uint32_t>(0);
  ios.put_string(slash + 1, strlen(slash + 1));
  kern::Utcb *u = kern::utcb();
  // The receive buffers belong to the calling thread, not to this call. They are set aside,
  // replaced by the single slot that is to take the dataspace, and put back right after the call,
  // before any return.
  kern::Rcv_bufs saved = u->rcv;
  u->rcv = kern::Rcv_bufs{};
  u->rcv.caps[0] = slot;
  u->rcv.ncaps = 1;
  kern::Msg_tag t = kern::ipc_call(ns, ios.tag(kern::Proto::Namespace));
  u->rcv = saved;
  long r = t.has_error() ? kern::ipc_error_result(u->error) : long(t.label);
  // An answer without an error is not enough: the slot must also hold a capability, or the Image
  // would refer to nothing.
  if (r < 0 || !kern::cap_valid(slot)) {
    WY_LOG_ERR("cannot open '%s' (%ld)\n", path, r);
    kern::cap_free(slot);
    return nullptr;
  }
  // From here the Image owns the slot and releases it with its last reference.
  return std::make_shared<Image>(slot);
}

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

// One TA task's way to the namespace.
class Ta_ns_port : public kern::Server_object, public Task_port {
 public:
  explicit Ta_ns_port(Ta_name_space &ns) : ns_(ns) {}
  // Also runs when open_port throws after making the port, so close_port has to cope with a port
  // that no entry is bound to.
  ~Ta_ns_port() override { ns_.close_port(this); }
  kern::Msg_tag dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) override {
    return ns_.query(this, tag, ios);
  }
  kern::Cap_idx gate() const override { return obj_cap(); }

 private:
  Ta_name_space &ns_;
};

// ---------------------------------------------------------------------------
// The namespace
// ---------------------------------------------------------------------------

namespace {

// The built-in test images: {UUID, ROM path}, ended by an all-zero UUID.
struct Test_image {
  TEE_UUID uuid;
  char path[32];
};
static_assert(sizeof(Test_image) == 48);

const Test_image Test_images[] = {
    {{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}}, "rom/test_kta"},
    {{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x81}}, "rom/test_kta_client"},
    {{0x01020304, 0x0506, 0x0708, {0x99, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x90}}, "rom/test_driver"},
    // The framework's echo service calls it through the normal world.
    {{0x08040000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x19}}, "rom/test_echo_ta"},
    {{}, ""},
};

bool uuid_zero(const TEE_UUID &u) {
  static const TEE_UUID zero{};
  return memcmp(&u, &zero, sizeof(u)) == 0;
}

std::mutex g_instance_lock;        // guards g_instance
Ta_name_space *g_instance = nullptr;  // kept for the loader's life

}  // namespace

Ta_name_space &Ta_name_space::instance() {
  std::lock_guard l(g_instance_lock);
  if (!g_instance) {
    auto *ns = new Ta_name_space;
    try {
      // The server is made before g_instance is set, so a failure leaves the pointer null and no
      // caller sees a namespace without its thread.
      ns->server_ = new Server;
    } catch (const Runtime_error &) {
      delete ns;
      throw Runtime_error{kern::Err::Nomem, "creating the TA namespace"};
    }
    g_instance = ns;
  }
  return *g_instance;
}

template <typename Cond>
bool Ta_name_space::take_first(Cond cond, Image_ref *image) {
  ta_ns_entry *taken = nullptr;
  // Once an entry is taken the condition fails for those after it, so one call removes one entry
  // even if several match.
  entries_.remove_pass([&](ta_ns_entry *e) { return !taken && cond(e); },
                       [&](ta_ns_entry *e) { taken = e; });
  if (!taken) return false;
  // The reference is moved out before the entry is deleted. Without `image` it goes with the
  // entry, and if it was the last one the slot is released too.
  if (image) *image = std::move(taken->image);
  delete taken;
  return true;
}

Image_ref Ta_name_space::open_file_from_vfs(const TEE_UUID &uuid) {
  // (a), (b)
  char name[33];
  uuid_hex(uuid, name);
  kern::Cap_idx slot = kern::cap_alloc();
  if (kern::cap_is_invalid(slot)) {
    WY_LOG_ERR("fail to allocate cap\n");
    return nullptr;
  }
  // (c), (d)
  if (open_verified_ta(Tee_name, name, slot) != 0) {
    WY_LOG_ERR("open ta '%s' failed!\n", name);
    // No Image exists yet on this path, so the slot has to be given back by hand.
    kern::cap_free(slot);
    return nullptr;
  }
  return std::make_shared<Image>(slot);
}

Image_ref Ta_name_space::publish(const TEE_UUID &uuid) {
  // (1) to (3)
  Image_ref image;
  const Test_image *t = Test_images;
  // The loop stops at the matching row or at the end row, and the next statement tells the two
  // apart by looking at the row it stopped on.
  for (; !uuid_zero(t->uuid); ++t)
    if (memcmp(&t->uuid, &uuid, sizeof(uuid)) == 0) break;
  image = uuid_zero(t->uuid) ? open_file_from_vfs(uuid) : open_by_path(t->path);
  // (4)
  if (!image) return nullptr;
  // (5)
  auto *e = new ta_ns_entry;
  uuid_hex(uuid, e->name);
  snprintf(e->path, sizeof(e->path), "%s/%s", "ta_ns", e->name);
  e->image = image;
  entries_.insert_scanned(e);
  return image;
}

void Ta_name_space::published_name(const Image_ref &image, char *out) {
  bool found = false;
  entries_.walk([&](ta_ns_entry *e) {
    // Entries are found by the identity of the image, not by UUID, because two launches of the
    // same TA list two entries with the same path.
    if (!image || e->image != image) return true;
    memcpy(out, e->path, Path_max);
    found = true;
    return false;
  });
  if (!found) throw Runtime_error{kern::Err::Noent, "TA is not loaded yet"};
}

// Finding nothing is normal here: the query may already have taken the entry.
void Ta_name_space::unpublish(const Image_ref &image) {
  if (image) take_first([&](ta_ns_entry *e) { return e->image == image; });
}

int64_t Ta_name_space::listed() {
  int64_t n = 0;
  entries_.walk([&](ta_ns_entry *) {
    ++n;
    return true;
  });
  return n;
}

std::unique_ptr<Task_port> Ta_name_space::open_port(const Image_ref &image) {
  auto port = std::make_unique<Ta_ns_port>(*this);
  if (kern::cap_is_invalid(server_->registry()->register_obj(port.get())))
    throw Runtime_error{kern::Err::Nomem, "allocating ipc gate cap"};
  // Under scan_lock, as the removals that read the port.
  bool bound = false;
  pthread_mutex_lock(&entries_.scan_lock);
  entries_.walk([&](ta_ns_entry *e) {
    // An entry that already has a port is passed over, so a second port never takes an image away
    // from the first.
    if (e->image != image || e->port) return true;
    e->port = port.get();
    bound = true;
    return false;
  });
  pthread_mutex_unlock(&entries_.scan_lock);
  // Thrown only after the unlock, since unwinding would not release the plain pthread mutex. It
  // destroys the port as well, which unregisters its gate.
  if (!bound) throw Runtime_error{kern::Err::Noent, "TA is not loaded yet"};
  return port;
}

void Ta_name_space::close_port(Ta_ns_port *port) {
  // Later messages on its gate find no object, and none still runs.
  server_->registry()->unregister_obj(port);
  // Nobody else may receive what was published for this port's task.
  take_first([&](ta_ns_entry *e) { return e->port == port; });
}

kern::Msg_tag Ta_name_space::query(const Ta_ns_port *port, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  // (1)
  if (tag.label != kern::Proto::Namespace) return kern::Msg_tag(kern::Err::Badproto);
  if (ios.get<uint32_t>() != 0) return kern::Msg_tag(kern::Err::Nosys);
  char name[Name_max + 1] = {};
  uint64_t len = ios.get_string(name, Name_max);
  // Empty and overlong names, and strings that run past the received message, are answered like
  // unknown names. A length of exactly Name_max passes, and its terminator goes into the last byte
  // of the buffer.
  if (len == 0 || len > Name_max || ios.read_pos() > ios.in_bytes())
    return kern::Msg_tag(kern::Err::Noent);
  name[len] = '\0';
  // (2), (3) The first entry of that name published for this port's task.
  Image_ref image;
  // The name alone is not enough: a TA that asks for another launch's image gets the same answer
  // as for a name that does not exist, and that entry stays listed.
  if (!take_first([&](ta_ns_entry *e) { return e->port == port && strcmp(e->name, name) == 0; }, &image))
    return kern::Msg_tag(kern::Err::Noent);
  // (4) The task that receives the image holds it from now on: the loader's
  // own releases no longer delete it.
  kern::utcb()->mr[0] = 0;
  kern::utcb()->mr[1] = 1;
  kern::ipc_call(image->cap(), kern::Msg_tag(kern::Proto::Kobject, 2));
  // From now on the destructor of Image drops the loader's copy instead of freeing the object,
  // which the receiving task still uses.
  image->hand_over();
  // The local reference ends with this function, but the reply is sent only after it returns. If
  // the launch has dropped its own reference by then, this one keeps the slot filled until the
  // capability has been transferred; the next answered query replaces it.
  last_answered_ = image;
  // (5)
  ios.reset_out();
  ios.put_cap(image->cap(), kern::Rights::RWS);
  return ios.tag(0);
}

}  // namespace KtaLoader
