// "rom/l4re" in a task of its own, with a scripted "ta_ns": it runs the
// main of the image it is given, and ends with its own exit value for each
// way the start can fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kern/stream.h"
#include "kern/task.h"
#include "l4re.h"
#include "peer.h"

using namespace kern;

namespace {

// 32 digits, some of them letters, so with "ta_ns/" in front the argument has the 38 characters
// that image_name() asks for.
constexpr char Hex[] = "0102030405060708090a0b0c0d0e0f80";
// Sent only by ~Ns_fake(); it must differ from Proto::Namespace, or serve() would take the stop
// for a query.
constexpr int64_t Stop_label = 999;

// The caller owns the returned capability and frees it. Empty input still gets a one-byte
// dataspace, with nothing copied in.
kern::Cap_idx bytes_ds(const std::vector<char> &b) {
  Cap_idx ds = cap_alloc();
  EXPECT_EQ(ds_alloc(ds, b.empty() ? 1 : b.size()), 0);
  if (!b.empty()) {
    EXPECT_EQ(ds_copy_in(ds, 0, b.data(), b.size()), 0);
  }
  return ds;
}

// A file that cannot be opened gives an empty vector, not an error, so a caller that needs the
// bytes has to check.
std::vector<char> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "ta_ns" on a thread of its own: answers every query with `image` (a
// dataspace) or, when there is none, -2; records the names asked.
class Ns_fake {
 public:
  // Waits until the thread has bound itself to the gate: `ready` lives in this stack frame, so
  // returning earlier would leave the thread with a dangling reference.
  explicit Ns_fake(Cap_idx image) : image_(image) {
    gate_ = cap_alloc();
    create_gate(gate_);
    std::atomic<bool> ready{false};
    th_ = std::thread([this, &ready] {
      gate_bind(gate_, thread_self(), 0x70);
      ready = true;
      serve();
    });
    while (!ready) std::this_thread::yield();
  }
  // The stop call returns once serve() has replied; the join then ends all use of the gate before
  // it is freed. The image stays with the test.
  ~Ns_fake() {
    ipc_call(gate_, Msg_tag(Stop_label));
    th_.join();
    cap_free(gate_);
  }
  Cap_idx gate() const { return gate_; }
  std::vector<std::string> names() {
    std::lock_guard l(lock_);
    return names_;
  }

 private:
  void serve() {
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    for (;;) {
      // A failed receive leaves nobody to answer, so this waits again without a reply.
      if (t.has_error()) {
        t = ipc_wait(&label);
        continue;
      }
      if (t.label == Stop_label) {
        ipc_reply(Msg_tag(0));
        return;
      }
      // Reads in the order query_image() writes: the u32 op, then the name.
      Ipc_stream ios(t.words);
      uint32_t op = ios.get<uint32_t>();
      char name[64] = {};
      uint64_t len = ios.get_string(name, sizeof(name) - 1);
      {
        std::lock_guard l(lock_);
        // The length is cut to the buffer: 32 digits are kept whole, while a reported length of
        // 100 would record 63 characters.
        names_.emplace_back(name, len < sizeof(name) ? size_t(len) : sizeof(name) - 1);
      }
      Msg_tag reply(Err::Noent);
      if (t.label != Proto::Namespace || op != 0) {
        reply = Msg_tag(Err::Badproto);
      } else if (!cap_is_invalid(image_)) {
        ios.reset_out();
        ios.put_cap(image_, Rights::RWS);
        // Label 0 with one capability item is what query_image() takes as success; any other label
        // ends the runtime with No_image.
        reply = ios.tag(0);
      }
      t = ipc_reply_and_wait(reply, &label);
    }
  }

  Cap_idx gate_, image_;
  std::thread th_;
  std::mutex lock_;  // guards names_
  std::vector<std::string> names_;
};

// Starts "rom/l4re" with `arg0`, "ta_ns" in its table when `with_ns`, and
// returns its exit value.
long run_l4re(const std::string &arg0, Ns_fake &ns, bool with_ns) {
  test::Exit_listener exits;
  Cap_idx task = cap_alloc();
  EXPECT_EQ(create_task(task), 0);
  std::vector<Cap_entry> names;
  if (with_ns) {
    // The index is one in the new task's table: the gate is mapped there, and the name entry
    // points to the same place.
    Cap_idx at = cap_from_slot(Std_slot::First_name);
    EXPECT_EQ(task_map(task, ns.gate(), at, Rights::RWS), 0);
    Cap_entry e{at, 0, {}};
    // Copies no terminator; the entry's name was zeroed by its initializer.
    memcpy(e.name, "ta_ns", 5);
    names.push_back(e);
  }
  // All mapping and naming comes before task_start(), since the runtime looks up "ta_ns" as soon
  // as it runs.
  task_map(task, exits.gate(), cap_from_slot(Std_slot::Parent), Rights::RWS);
  task_set_names(task, names);
  EXPECT_EQ(task_start(task, rom_dir() + "/l4re", {arg0}), 0);
  long v = -1;
  EXPECT_TRUE(exits.next(&v, 30000)) << "no exit signal";
  cap_free(task);
  return v;
}

TEST(L4re, RunsTheImagesMainOrEndsWithItsOwnExitValue) {
  std::string lib = test::build_dir() + "/lib/";
  std::vector<char> probe = file_bytes(lib + "l4re_probe.so");
  ASSERT_FALSE(probe.empty());
  // 64 bytes is the size of an ELF64 header. Zero-filled to 4096, the image is expected to pass
  // the view's check and be refused only by dlopen().
  std::vector<char> header_only(probe.begin(), probe.begin() + 64);
  header_only.resize(4096, 0);

  enum Image { None, Probe, No_main, Text, Header_only };
  // `queried` tells on which side of the query the run ends: a bad argument or a missing "ta_ns"
  // stops it before "ta_ns" is asked. The "not hex" name has the right length, 31 zeros and a "g",
  // so only the digit check can reject it.
  struct Case {
    const char *what;
    std::string arg0;
    bool with_ns;
    Image image;
    long exit;
    bool queried;
  } cases[] = {
      {"the image's main runs", std::string("ta_ns/") + Hex, true, Probe, 42, true},
      {"a short name", "ta_ns/0102", true, Probe, L4re_exit::Bad_argument, false},
      {"another prefix", std::string("ta_nz/") + Hex, true, Probe, L4re_exit::Bad_argument, false},
      {"not hex", std::string("ta_ns/") + std::string(31, '0') + "g", true, Probe,
       L4re_exit::Bad_argument, false},
      {"no \"ta_ns\"", std::string("ta_ns/") + Hex, false, Probe, L4re_exit::No_namespace, false},
      {"no image published", std::string("ta_ns/") + Hex, true, None, L4re_exit::No_image, true},
      {"not an ELF image", std::string("ta_ns/") + Hex, true, Text, L4re_exit::Not_elf, true},
      {"an ELF header and nothing else", std::string("ta_ns/") + Hex, true, Header_only,
       L4re_exit::Load_failed, true},
      {"an image without main", std::string("ta_ns/") + Hex, true, No_main, L4re_exit::No_main, true},
  };
  for (const Case &c : cases) {
    Cap_idx image = Cap_invalid;
    switch (c.image) {
      case None: break;
      case Probe: image = bytes_ds(probe); break;
      case No_main: image = bytes_ds(file_bytes(lib + "l4re_nomain.so")); break;
      case Text: image = bytes_ds({'t', 'e', 'x', 't'}); break;
      case Header_only: image = bytes_ds(header_only); break;
    }
    {
      // The inner scope joins the fake's thread before the image it hands out is freed.
      Ns_fake ns(image);
      EXPECT_EQ(run_l4re(c.arg0, ns, c.with_ns), c.exit) << c.what;
      std::vector<std::string> asked = ns.names();
      if (c.queried) {
        // Must stop the test on a mismatch, because asked[0] is read next.
        ASSERT_EQ(asked.size(), 1u) << c.what;
        EXPECT_EQ(asked[0], Hex) << c.what << ": the 32 hex digits, once";
      } else {
        EXPECT_TRUE(asked.empty()) << c.what;
      }
    }
    if (!cap_is_invalid(image)) cap_free(image);
  }
}

}  // namespace
