// KtaLoader::Ta_name_space, "ta_ns": how a TA's runtime receives the TA's
// image. The launch publishes the image under "ta_ns/<32 hex digits>"; the
// first query for that name is answered with the image's dataspace and
// removes the entry, so each published image is handed out once.
//
// Only the task that is being launched with an image may receive it: each
// TA task gets a port of its own to the namespace (a gate labelled with the
// port, mapped into the TA as "ta_ns"), and an entry is answered only on the
// port of the launch that published it. An entry whose port closes (its
// task ended) unanswered goes with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "app_task.h"
#include "kern/low_arena.h"
#include "kern/registry.h"
#include "server.h"
#include "tee_uuid.h"
#include "toolbox/dict.h"

namespace KtaLoader {

// An image dataspace in a slot of the loader's own, with counted references
// (Image_ref); the last one releases the slot. Until the image is handed to
// a task the release deletes it; afterwards the task holds it and the
// release drops only the loader's copy.
class Image {
 public:
  explicit Image(kern::Cap_idx cap) : cap_(cap) {}
  ~Image();
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  kern::Cap_idx cap() const { return cap_; }
  void hand_over() { handed_over_.store(true); }
  bool handed_over() const { return handed_over_.load(); }

 private:
  kern::Cap_idx cap_;
  std::atomic<bool> handed_over_{false};
};
using Image_ref = std::shared_ptr<Image>;

// Opens "<namespace>/<name>" through the namespace of that name in the
// loader's table ("rom/l4re": "l4re" in "rom"); null when it cannot.
Image_ref open_by_path(const char *path);

// The UUID as 32 lower-case hex digits (out: at least 33 bytes).
void uuid_hex(const TEE_UUID &uuid, char *out);

class Ta_ns_port;

// One published image.
struct ta_ns_entry : kern::Low_alloc, ToolBox::DictItem<int64_t> {
  ta_ns_entry() { key = int64_t(reinterpret_cast<uintptr_t>(this)); }
  char name[40] = {};   // 32 hex digits
  char path[120] = {};  // "ta_ns/" + name
  Image_ref image;
  const Ta_ns_port *port = nullptr;  // the only asker it is answered to
};

class Ta_name_space {
 public:
  static constexpr size_t Path_max = 120;
  static constexpr uint64_t Name_max = 504;  // longer names are never found
  static constexpr const char *Tee_name = "com.kestrontech.ktatee";

  // The namespace, made with its server thread on first use. Raises
  // Runtime_error -12 when it cannot be made; the next use tries again.
  static Ta_name_space &instance();

  // --- the launch's side (its thread) --------------------------------------
  // The image of `uuid`, listed under its path: a test image of the ROM for
  // the built-in test UUIDs, else the verified image from the security
  // manager. Null when there is none.
  Image_ref publish(const TEE_UUID &uuid);
  // The path under which `image` is listed (out: Path_max bytes). Raises
  // Runtime_error -2 "TA is not loaded yet" when it is not listed.
  void published_name(const Image_ref &image, char *out);
  // Removes the entry of `image` if it is still listed.
  void unpublish(const Image_ref &image);
  // The TA's own port for the entry of `image`; its gate is the TA's
  // "ta_ns". Raises Runtime_error -12 when the gate cannot be made, -2 when
  // the image is not listed.
  std::unique_ptr<Task_port> open_port(const Image_ref &image);

  // Entries still listed (tests).
  int64_t listed();

  // --- the namespace thread ------------------------------------------------
  // The query protocol on one port.
  kern::Msg_tag query(const Ta_ns_port *port, kern::Msg_tag tag, kern::Ipc_stream &ios);
  // A port goes: its gate is destroyed and its unanswered entry removed.
  void close_port(Ta_ns_port *port);

 private:
  Ta_name_space() = default;
  Image_ref open_file_from_vfs(const TEE_UUID &uuid);
  // Removes and frees the first entry meeting `cond`; true when one was.
  template <typename Cond>
  bool take_first(Cond cond, Image_ref *image = nullptr);

  Server *server_ = nullptr;
  // Entries in publication order; inserts and removals hold scan_lock.
  ToolBox::Dict<ta_ns_entry, int64_t> entries_;
  Image_ref last_answered_;  // touched by the namespace thread only
};

}  // namespace KtaLoader
