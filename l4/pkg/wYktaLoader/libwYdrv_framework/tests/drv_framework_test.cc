// The driver framework in this process, the test playing the TA runtime
// (the manifest, the caller record, the calls of the entry points) and the
// driver (its module record), against scripted peers: "ta_manager", this
// process's own "ta_service" and Usermap_dataspace, memory-map servers that
// record what they are asked, the interrupt-state service and a real "icu".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "drv_internal.h"
#include "hsee_drv.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "kta_control.h"
#include "kta_runtime.h"
#include "recording_map.h"
#include "scripted_gate.h"
#include "ta_service_objects.h"
#include "tee_internal_api.h"
#include "test_support.h"
#include "wy_log.h"

using kern::test::Scripted_gate;

namespace {
constexpr uint32_t Driver_id = 0x4711;
}

// What the TA runtime and the driver TA would provide.
extern "C" {
const Ta_cfg _ta_cfg = {Ta_cfg_record_type, Ta_cfg_size, 1, TA_TYPE_DRIVER, {}, Driver_id,
                        {0xD0000001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, 0, 0, 0, "drv_test", 0, {}};
// Both records are plain globals that the tests rewrite: `open` and `invoke` set the caller record
// before each entry point call, and SetUp restores the module record before each test.
Tee_secure_info tee_secure_info;
struct hsee_drv_module hsee_drv_module;
}

namespace {

// Spelled out as numbers instead of taken from namespace Drv, so that a changed constant there
// fails these tests.
constexpr uint32_t Ok = 0, Generic = 0xFFFF0000, Bad_parameters = 0xFFFF0006, Bad_state = 0xFFFF0007,
                   Not_implemented = 0xFFFF0009, Not_supported = 0xFFFF000A;
const TEE_UUID Client = {0xC1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

// What the driver's callbacks saw; each answers `answer`.
struct Seen {
  // Each recording callback rebuilds the whole struct. The count goes up and `map_user` is carried
  // over or set, while the other fields describe the last callback alone.
  int calls = 0;
  uint32_t session = 0, word = 0;
  uint64_t arg = 0;
  void *dci = nullptr;
  // hsee_map_user returns 0 or -1, so 99 means that no close callback has run since the reset.
  int map_user = 99;  // a close callback's hsee_map_user
};
Seen seen;
int answer = 0;
uint8_t user_buffer[3 * 4096];  // client memory a callback maps

int on_invoke(uint32_t s, uint32_t cmd, uint64_t arg) {
  seen = {seen.calls + 1, s, cmd, arg, nullptr, seen.map_user};
  return answer;
}
int on_ree(uint32_t word, void *dci) {
  seen = {seen.calls + 1, 0, word, 0, dci, seen.map_user};
  return answer;
}
int on_open(uint32_t s, uint64_t param) {
  seen = {seen.calls + 1, s, 0, param, nullptr, seen.map_user};
  return answer;
}
// Tries a mapping from inside the callback, which can succeed only if the framework has made a
// session current before calling it. The outcome is kept in `map_user`; the mapping is undone at
// once so that none piles up.
int on_close(uint32_t s) {
  void *p = nullptr;
  int m = hsee_map_user(&p, reinterpret_cast<uintptr_t>(user_buffer), 16, 0);
  if (m == 0) hsee_unmap_user(p);
  seen = {seen.calls + 1, s, 0, 0, nullptr, m};
  return answer;
}
// Leaves `seen` alone, so an init does not count as a callback run.
int on_init(struct hsee_drv_module *) { return answer; }

struct hsee_drv_module full_module() {
  struct hsee_drv_module m = {"drv_test", Driver_id, on_init, on_invoke, on_ree, on_open, on_close};
  return m;
}

// This process's "ta_service" and Usermap_dataspace, which a driver session
// of this "client" reaches.
kern::Cap_idx own_ta_service() {
  // The gate and its thread are made once, at the first call, and shared by all tests of the
  // process. The thread is detached and nothing here stops it, so the gate must stay valid until
  // the process ends.
  static kern::Cap_idx svc = [] {
    kern::Cap_idx g = kern::cap_alloc();
    kern::create_gate(g);
    kern::test::set_name("ta_service", g);
    std::thread([] { Kta::service_thread_loop(nullptr); }).detach();
    return g;
  }();
  return svc;
}

struct Result {
  uint32_t result;
  int32_t a;
};

class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    kern::boot();
    hsee_drv_module = full_module();
    seen = {};
    answer = 0;
    // Label 0 with one capability is the reply that the session code accepts from the manager. A
    // test that wants a refusal replaces it after SetUp.
    manager_.answer({0, {}, own_ta_service()});
    tee_secure_info = {};
  }

  // A client TA's open: its context, or 0 with *r the result.
  uint64_t open(Result *r = nullptr, uint32_t types = DRV_PARAM_TYPES, uint32_t size = sizeof(TEE_UUID)) {
    // The UUID is 16 bytes whatever `size` says, so a test can claim another length. The value
    // parameter starts at 77, which no test expects back, so an entry point that leaves it
    // unwritten is noticed.
    TEE_UUID uuid = Client;
    TEE_Param p[4] = {};
    p[0].memref = {&uuid, size};
    p[1].value = {77, 77};
    void *context = nullptr;
    // The caller record must be in place before the entry point runs, as the runtime would have
    // it.
    tee_secure_info = {Kta_login_ta, Client};
    TEE_Result res = TA_OpenSessionEntryPoint(types, p, &context);
    if (r) *r = {res, int32_t(p[1].value.a)};
    return res == Ok ? reinterpret_cast<uintptr_t>(context) : 0;
  }

  // A driver command from a TA's session (login 1) or the normal world
  // (context 0, login 0).
  Result invoke(uint64_t context, uint32_t cmd, drv_param dp = {}, bool from_ta = true,
                uint32_t types = DRV_PARAM_TYPES, uint32_t size = sizeof(drv_param)) {
    // `dp` is a copy, so whatever happens to the buffer during the call does not reach the
    // caller's drv_param. `types` and `size` are passed as given, which lets a test describe the
    // buffer wrongly.
    TEE_Param p[4] = {};
    p[0].memref = {&dp, size};
    p[1].value = {77, 77};
    tee_secure_info = from_ta ? Tee_secure_info{Kta_login_ta, Client} : Tee_secure_info{};
    TEE_Result r = TA_InvokeCommandEntryPoint(reinterpret_cast<void *>(context), cmd, types, p);
    return {r, int32_t(p[1].value.a)};
  }
  Result from_nw(uint32_t cmd, drv_param dp = {}) { return invoke(0, cmd, dp, false); }

  Scripted_gate manager_{"ta_manager"};
};

// ---------------------------------------------------------------------------
// The command table
// ---------------------------------------------------------------------------

TEST_F(Framework, CommandsTheirRefusalsAndTheCallbacksAnswers) {
  // One session serves the whole table. The close cases do not end it: DRV_CMD_CLOSE runs the
  // driver's callback but leaves the session listed, and later rows still use its context.
  uint64_t s = open();
  ASSERT_NE(s, 0u);
  const uint32_t sid = uint32_t(s);
  // `Nw` and `Ta_no_session` both send context 0 and differ in the login alone: the first is
  // served as the normal world, the second is refused.
  enum Who { Ta, Nw, Ta_no_session, Ta_unknown };
  struct Case {
    const char *what;
    Who who;
    uint32_t cmd, types, size;
    int answer;
    // Null leaves the module complete. The lambdas capture nothing, which is what lets them
    // convert to this plain function pointer.
    void (*strip)(struct hsee_drv_module &);  // a callback taken away
    uint32_t result;
    int32_t a;
    int calls;  // callbacks run
  } cases[] = {
      {"driver id, whatever the drv_param", Ta, DRV_CMD_GET_DRIVER_ID, 0x25, 24, 0, nullptr, Ok, int32_t(Driver_id), 0},
      {"driver id from the normal world", Nw, DRV_CMD_GET_DRIVER_ID, 0x25, 24, 0, nullptr, Ok, int32_t(Driver_id), 0},
      {"wrong types", Ta, DRV_CMD_IOCTL, 0x26, 24, 0, nullptr, Bad_parameters, -1, 0},
      {"no types", Nw, DRV_CMD_GET_DRIVER_ID, 0, 24, 0, nullptr, Bad_parameters, -1, 0},
      {"23 bytes", Ta, DRV_CMD_IOCTL, 0x25, 23, 0, nullptr, Bad_parameters, -1, 0},
      {"25 bytes", Ta, DRV_CMD_IOCTL, 0x25, 25, 0, nullptr, Bad_parameters, -1, 0},
      {"ioctl", Ta, DRV_CMD_IOCTL, 0x25, 24, 0, nullptr, Ok, 0, 1},
      {"ioctl's code", Ta, DRV_CMD_IOCTL, 0x25, 24, 5, nullptr, Generic, 5, 1},
      {"ioctl without callback", Ta, DRV_CMD_IOCTL, 0x25, 24, 0,
       [](struct hsee_drv_module &m) { m.invoke_command = nullptr; }, Not_implemented, -1, 0},
      {"ioctl from the normal world", Nw, DRV_CMD_IOCTL, 0x25, 24, 0, nullptr, Ok, 0, 1},
      {"open", Ta, DRV_CMD_OPEN, 0x25, 24, 0, nullptr, Ok, 0, 1},
      {"open's code", Ta, DRV_CMD_OPEN, 0x25, 24, -9, nullptr, Generic, -9, 1},
      {"open without callback", Ta, DRV_CMD_OPEN, 0x25, 24, 0,
       [](struct hsee_drv_module &m) { m.open_session = nullptr; }, Not_implemented, -1, 0},
      {"close's code", Ta, DRV_CMD_CLOSE, 0x25, 24, 3, nullptr, Generic, 3, 1},
      {"close without callback", Ta, DRV_CMD_CLOSE, 0x25, 24, 0,
       [](struct hsee_drv_module &m) { m.close_session = nullptr; }, Not_implemented, -1, 0},
      {"notice from the normal world", Nw, DRV_CMD_NOTIFY_FROM_REE, 0x25, 24, 0, nullptr, Ok, 0, 1},
      {"its code", Nw, DRV_CMD_NOTIFY_FROM_REE, 0x25, 24, 7, nullptr, Generic, 7, 1},
      {"notice without callback", Nw, DRV_CMD_NOTIFY_FROM_REE, 0x25, 24, 0,
       [](struct hsee_drv_module &m) { m.ree_command = nullptr; }, Not_implemented, -1, 0},
      {"id 7", Ta, 7, 0x25, 24, 0, nullptr, Not_supported, -1, 0},
      {"id 7 from the normal world", Nw, 7, 0x25, 24, 0, nullptr, Not_supported, -1, 0},
      {"a TA without a session", Ta_no_session, DRV_CMD_IOCTL, 0x25, 24, 0, nullptr, Bad_parameters, -1, 0},
      {"a context naming no session", Ta_unknown, DRV_CMD_IOCTL, 0x25, 24, 0, nullptr, Bad_parameters, -1, 0},
      {"a context naming no session, id 0", Ta_unknown, DRV_CMD_GET_DRIVER_ID, 0x25, 24, 0, nullptr,
       Bad_parameters, -1, 0},
      {"DCI registration from a TA", Ta, DRV_CMD_REGISTER_DCI_BUFFER, 0x25, 24, 0, nullptr, DRV_DCI_REFUSED, -1, 0},
      {"DCI free from a TA", Ta, DRV_CMD_FREE_DCI_BUFFER, 0x25, 24, 0, nullptr, DRV_DCI_REFUSED, -1, 0},
      {"a notice from a TA", Ta, DRV_CMD_NOTIFY_FROM_REE, 0x25, 24, 0, nullptr, DRV_DCI_REFUSED, -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Restored in each round, since an earlier row may have taken a callback away.
    hsee_drv_module = full_module();
    if (c.strip) c.strip(hsee_drv_module);
    seen = {};
    // The code a callback returns shows up twice: with 5, the ioctl row expects the result Generic
    // and 5 in the value parameter. A missing callback gives -1 there and Not_implemented as the
    // result.
    answer = c.answer;
    // The 64-bit argument has bits set in both halves, so a cut to 32 bits on the way to the
    // callback would show.
    drv_param dp{0xEE, 0, 0xA000000000000B0Cull, 0x1234, 0};
    // The list is searched for an exact address, so 0x40 past the one session's record names
    // nothing, although it is close to a real one.
    uint64_t context = c.who == Ta ? s : c.who == Ta_unknown ? s + 0x40 : 0;
    Result r = invoke(context, c.cmd, dp, c.who != Nw, c.types, c.size);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.a, c.a);
    EXPECT_EQ(seen.calls, c.calls);
    if (c.calls && c.cmd != DRV_CMD_NOTIFY_FROM_REE) {
      // `sid` is the low half of the context. A session's record lies below 4 GiB, so nothing is
      // lost by the cut.
      EXPECT_EQ(seen.session, c.who == Ta ? sid : 0u) << "the session's id, 0 for the normal world";
      if (c.cmd == DRV_CMD_IOCTL) {
        EXPECT_EQ(seen.word, 0x1234u);
      }
      // The close callback receives no argument and stores 0, so there is nothing to compare.
      if (c.cmd != DRV_CMD_CLOSE) {
        EXPECT_EQ(seen.arg, 0xA000000000000B0Cull);
      }
    }
    if (c.calls && c.cmd == DRV_CMD_NOTIFY_FROM_REE) {
      EXPECT_EQ(seen.word, 0x1234u);
      EXPECT_EQ(seen.dci, nullptr) << "no DCI buffer registered";
    }
  }
}

TEST_F(Framework, TheDriversStartAnswersItsInit) {
  struct Case {
    bool init;
    int answer;
    uint32_t result;
    const char *line;
  } cases[] = {{true, 0, Ok, "Init Driver: driver_id 0x4711 driver_name 'drv_test'"},
               {true, 3, Generic, "driver init failed, ret 3"},
               {false, 0, Not_implemented, "driver init callback function not found"}};
  // The expected texts are looked for in the captured output, so the threshold has to let the
  // debug level through before the first start.
  kern::kip_set_log_threshold(WY_LOG_DEBUG);
  for (const Case &c : cases) {
    // Replaces the init callback alone; the name and id printed by the first case come from the
    // record that SetUp filled.
    hsee_drv_module.init = c.init ? on_init : nullptr;
    answer = c.answer;
    uint32_t r = 0;
    std::string out = kern::test::capture_stdout([&] { r = TA_CreateEntryPoint(); });
    EXPECT_EQ(r, c.result);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
}

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

TEST_F(Framework, AnOpenAsksTheManagerForTheClientsServiceAndItsUsermap) {
  Result r{};
  uint64_t s = open(&r);
  ASSERT_NE(s, 0u);
  EXPECT_EQ(r.a, 0);
  EXPECT_LT(s, uint64_t{1} << 32) << "its address is its id";
  auto m = manager_.msgs();
  // One message, although an open fetches two capabilities: the request for the usermap goes to
  // the client's own service gate, not to the manager.
  ASSERT_EQ(m.size(), 1u);
  // Three words are 24 bytes: 8 for the operation and the field after it, 16 for the UUID.
  ASSERT_EQ(m[0].words.size(), 3u);
  // The first word also holds the field that follows the operation, so just its low 32 bits are
  // compared.
  EXPECT_EQ(uint32_t(m[0].words[0]), 3u) << "KTA_MGR_GET_TA_SERVICE";
  EXPECT_EQ(memcmp(&m[0].words[1], &Client, sizeof(Client)), 0);
  // The count covers the whole process and SetUp does not empty the list, so this test has to
  // start with no session listed.
  EXPECT_EQ(Drv::listed_sessions(), 1u);

  // A mapping through the session reaches this process's pages, across a
  // page boundary.
  ASSERT_EQ(invoke(s, DRV_CMD_IOCTL).result, Ok);
  memset(user_buffer, 0, sizeof(user_buffer));
  // Rounds up to a page start inside the buffer and goes 0xFF8 into that page, so 16 bytes put 8
  // on each side of the boundary. At most 4095 + 0xFF8 + 16 = 8199 bytes are needed, which the
  // three pages hold.
  uintptr_t at = (reinterpret_cast<uintptr_t>(user_buffer) + 4095) / 4096 * 4096 + 0xFF8;
  void *p = nullptr;
  ASSERT_EQ(hsee_map_user(&p, at, 16, 0), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 0xFFF, 0xFF8u) << "the attach address + 0xFF8";
  memcpy(p, "across the pages", 16);
  ASSERT_EQ(hsee_unmap_user(p), 0);
  // Read back through the original address after the unmap: the text is there only if the mapping
  // shared the client's pages instead of copying them.
  EXPECT_EQ(memcmp(reinterpret_cast<void *>(at), "across the pages", 16), 0);

  // Refused ranges: nothing (an attach of 0 would be the whole client), a
  // range that wraps.
  EXPECT_EQ(hsee_map_user(&p, at, 0, 0), -1);
  // Only 8 more bytes can be added to this address before it wraps, and 16 are asked for.
  EXPECT_EQ(hsee_map_user(&p, ~uint64_t{0} - 8, 16, 0), -1);
  // The sum itself does not wrap here, but it lies in the last page, so rounding it up to a page
  // end would.
  EXPECT_EQ(hsee_map_user(&p, ~uint64_t{0} - 0x800, 16, 0), -1) << "its last page ends beyond";
}

TEST_F(Framework, RefusedOpens) {
  struct Case {
    const char *what;
    uint32_t types, size;
    // The manager's scripted reply: label, words and, where present, the capability. Label -2 is a
    // refusal; label 0 without a capability looks like success until the framework checks what
    // arrived, and both end in Result_no_cap.
    Scripted_gate::Reply manager;
    bool no_manager;
    uint32_t result;
  } cases[] = {
      {"wrong types", 0x15, 16, {0, {}, own_ta_service()}, false, Bad_parameters},
      {"15 bytes", 0x25, 15, {0, {}, own_ta_service()}, false, Bad_parameters},
      {"no ta_manager", 0x25, 16, {}, true, Drv::Result_no_cap},
      {"the manager refuses", 0x25, 16, {-2, {}}, false, Drv::Result_no_cap},
      {"the manager answers no gate", 0x25, 16, {0, {}}, false, Drv::Result_no_cap},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    manager_.answer(c.manager);
    // Takes the name away so that the lookup itself fails, before any message is sent. It is put
    // back at the end of the round because the following rows need the manager again.
    if (c.no_manager) kern::test::set_name("ta_manager", kern::Cap_invalid);
    Result r{};
    EXPECT_EQ(open(&r, c.types, c.size), 0u);
    EXPECT_EQ(r.result, c.result);
    // The 77 that `open` stored must have been replaced by -1, on the early refusals of the
    // parameters too.
    EXPECT_EQ(r.a, -1);
    EXPECT_EQ(Drv::listed_sessions(), 0u) << "nothing half made stays";
    if (c.no_manager) kern::test::set_name("ta_manager", manager_.gate());
  }
}

// The current session: set by the session commands from their own session,
// none for a notice and for the normal world, cleared when its session goes.
TEST_F(Framework, TheCurrentSessionAndItsEnd) {
  uint64_t a = open(), b = open();
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  auto current = [] { return reinterpret_cast<uintptr_t>(get_current_driver_session()); };
  // Opening a session does not make it current; the commands below do.
  EXPECT_EQ(current(), 0u);
  invoke(a, DRV_CMD_OPEN);
  EXPECT_EQ(current(), a);
  invoke(b, DRV_CMD_IOCTL);
  EXPECT_EQ(current(), b);
  invoke(a, DRV_CMD_GET_DRIVER_ID);
  EXPECT_EQ(current(), b) << "the driver id changes nothing";
  from_nw(DRV_CMD_NOTIFY_FROM_REE);
  EXPECT_EQ(current(), 0u);
  invoke(b, DRV_CMD_IOCTL);
  from_nw(DRV_CMD_IOCTL);
  EXPECT_EQ(current(), 0u) << "the normal world's ioctl has no session";
  void *p = nullptr;
  // The range is a good one, so the refusal comes from the missing current session.
  EXPECT_EQ(hsee_map_user(&p, reinterpret_cast<uintptr_t>(user_buffer), 16, 0), -1);

  // A close callback maps its own client's pages, not the last one's.
  invoke(b, DRV_CMD_IOCTL);
  // `b` is current at this point, so the close of `a` has to switch sessions before it runs the
  // callback.
  ASSERT_EQ(invoke(a, DRV_CMD_CLOSE).result, Ok);
  // Both sessions belong to the same client, so this shows that some session was current in the
  // callback; the next check shows that it was `a`.
  EXPECT_EQ(seen.map_user, 0);
  EXPECT_EQ(current(), a);
  // A close with a context that names nothing frees nothing.
  TA_CloseSessionEntryPoint(reinterpret_cast<void *>(a + 0x40));
  TA_CloseSessionEntryPoint(nullptr);
  EXPECT_EQ(Drv::listed_sessions(), 2u);
  TA_CloseSessionEntryPoint(reinterpret_cast<void *>(a));
  EXPECT_EQ(Drv::listed_sessions(), 1u);
  EXPECT_EQ(current(), 0u) << "the freed session is no longer current";
  EXPECT_EQ(hsee_map_user(&p, reinterpret_cast<uintptr_t>(user_buffer), 16, 0), -1);
  // The old context is compared with the listed addresses and not followed as a pointer, so a
  // freed session gives an ordinary refusal.
  EXPECT_EQ(invoke(a, DRV_CMD_IOCTL).result, Bad_parameters) << "its context names nothing now";
  TA_CloseSessionEntryPoint(reinterpret_cast<void *>(a));
  EXPECT_EQ(Drv::listed_sessions(), 1u);
  EXPECT_EQ(invoke(b, DRV_CMD_IOCTL).result, Ok);
}

// ---------------------------------------------------------------------------
// The DCI buffer and memory
// ---------------------------------------------------------------------------

TEST_F(Framework, TheDciBufferOfTheNormalWorld) {
  // Takes the place of the map server for non-secure memory: it records each request and backs it
  // with memory that the test can write, as the normal world would.
  drv_test::Recording_map ns("wymap_map_ns");
  constexpr uint64_t Pa = 0x80500000;
  // The physical address travels in the field that carries the ioctl's argument, and the size in
  // the one that carries its command word.
  drv_param reg{0, 0, Pa, 0x1000, 0};
  EXPECT_EQ(get_dci_buf(), nullptr);
  Result r = from_nw(DRV_CMD_REGISTER_DCI_BUFFER, reg);
  ASSERT_EQ(r.result, Ok);
  EXPECT_EQ(r.a, 0);
  ASSERT_EQ(ns.requests().size(), 1u);
  EXPECT_EQ(ns.requests()[0].addr, Pa);
  EXPECT_EQ(ns.requests()[0].attr, 0x46u) << "read, write, non-secure";
  ASSERT_NE(get_dci_buf(), nullptr);
  EXPECT_EQ(hsee_get_ree_shared_msg(), get_dci_buf());

  // What the normal world wrote reaches the notice's callback.
  memcpy(ns.memory(), "from the normal world", 22);
  ASSERT_EQ(from_nw(DRV_CMD_NOTIFY_FROM_REE, {0, 0, 0, 9, 0}).result, Ok);
  ASSERT_EQ(seen.dci, get_dci_buf());
  EXPECT_STREQ(static_cast<const char *>(seen.dci), "from the normal world");

  // The rows run in order on one registered buffer. The first two are refused and must leave it in
  // place, or the free by its right address in the third would fail; the fourth finds none left.
  struct Case {
    const char *what;
    uint32_t cmd;
    uint64_t pa;
    uint32_t result;
    int32_t a;
  } cases[] = {{"a second registration", DRV_CMD_REGISTER_DCI_BUFFER, Pa + 0x1000, Bad_state, -1},
               {"freed by another address", DRV_CMD_FREE_DCI_BUFFER, Pa + 0x1000, Bad_parameters, -1},
               {"freed", DRV_CMD_FREE_DCI_BUFFER, Pa, Ok, 0},
               {"freed again", DRV_CMD_FREE_DCI_BUFFER, Pa, Bad_state, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    r = from_nw(c.cmd, {0, 0, c.pa, 0x1000, 0});
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.a, c.a);
  }
  EXPECT_EQ(get_dci_buf(), nullptr);

  // A buffer the map server refuses: its result as the code.
  ns.refuse(kern::Err::Inval);
  // The failure must not leave a half registered buffer behind. The mapping's own code is passed
  // on in the value parameter, with Bad_parameters as the result and not the Generic of a failing
  // callback.
  r = from_nw(DRV_CMD_REGISTER_DCI_BUFFER, reg);
  EXPECT_EQ(r.result, Bad_parameters);
  EXPECT_EQ(r.a, -3) << "libwYmap's failed mapping";
  EXPECT_EQ(get_dci_buf(), nullptr);
}

TEST_F(Framework, PhysicalRegionsAreMappedWithTheMemoryMapFlags) {
  drv_test::Recording_map s("wymap_map");
  struct Case {
    uint32_t flags;
    // Two translations lie between the columns: the framework turns the driver's flags into
    // memory-map flags, and libwYmap turns those into the attribute recorded here. A change in
    // either shows up in this value.
    uint64_t attr;  // as libwYmap sends the memory-map flags
    bool warned;
  } cases[] = {{0x85, 0x44, true},    // readable, executable, non-secure: flags 0x44
               {0x13, 0x86, false},   // readable, writable, uncached: flags 0x85
               {0x09, 0x84, false}};  // readable, the other uncached bit
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    void *va = nullptr;
    // hsee_mmap_region returns 0 or -1, so -9 would show that the captured call did not run.
    int r = -9;
    std::string out = kern::test::capture_stdout([&] { r = hsee_mmap_region(0x4C000000, &va, 0x1000, c.flags); });
    // Holds for the executable case too: the flag costs a warning, not the mapping.
    ASSERT_EQ(r, 0);
    EXPECT_EQ(s.requests().back().attr, c.attr);
    EXPECT_EQ(out.find("HSEE_MAP_EXECUTABLE not supported") != std::string::npos, c.warned) << out;
    EXPECT_EQ(hsee_unmmap_region(va), 0);
  }
  // Nothing was mapped at this address, so the unmap has to report a failure.
  EXPECT_EQ(hsee_unmmap_region(reinterpret_cast<void *>(0x1000)), -1);
  s.refuse(kern::Err::Inval);
  void *va = nullptr;
  EXPECT_EQ(hsee_mmap_region(0x4C000000, &va, 0x1000, 0x3), -1);
}

TEST_F(Framework, EachContiguousAllocationIsFreedByItsOwnAddress) {
  void *a = nullptr, *b = nullptr;
  uint64_t pa = 0, pb = 0;
  ASSERT_EQ(hsee_continuous_mem_alloc(0x2000, &a, &pa), 0);
  ASSERT_EQ(hsee_continuous_mem_alloc(0x2000, &b, &pb), 0);
  EXPECT_NE(pa, pb);
  ASSERT_EQ(hsee_continuous_mem_free(a), 0);
  // Writes all of the second block, up to its last byte at 0x1FFF, which would go wrong if the
  // first free had released the other block's dataspace.
  memset(b, 0x5C, 0x2000);  // the second stays usable
  EXPECT_EQ(static_cast<uint8_t *>(b)[0x1FFF], 0x5C);
  uint64_t again = 0;
  // The second block must also still lie at the physical address reported when it was allocated.
  ASSERT_EQ(kern::virt_to_phys(b, &again), 0);
  EXPECT_EQ(again, pb);
  EXPECT_EQ(hsee_continuous_mem_free(a), -1) << "freed before";
  EXPECT_EQ(hsee_continuous_mem_free(user_buffer), -1) << "no allocation";
  EXPECT_EQ(hsee_continuous_mem_free(b), 0);
}

// ---------------------------------------------------------------------------
// The interrupt
// ---------------------------------------------------------------------------

// "wygate_irq_state": the records it received as {state, irq, arg}, answered
// with `result`.
struct Irq_state_service {
  struct Record {
    uint32_t len, state, irq, arg;
  };
  std::vector<Record> records() {
    std::vector<Record> v;
    for (const auto &m : gate.msgs()) {
      uint8_t b[16] = {};
      // The words are copied into a zeroed 16-byte buffer, with the length capped, so a short
      // message reads as zeros. Byte 0 is the length and the data start at byte 2: state at 2, irq
      // at 3 to 6, argument at 7 to 10.
      memcpy(b, m.words.data(), m.words.size() * 8 < sizeof(b) ? m.words.size() * 8 : sizeof(b));
      // The two unaligned words are put together byte by byte. The top byte is widened first,
      // because shifting a promoted int by 24 could reach its sign bit.
      auto le = [&](unsigned i) { return uint32_t(b[i]) | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t(b[i + 3]) << 24; };
      v.push_back({b[0], b[2], le(3), le(7)});
    }
    return v;
  }
  // The answer goes in the upper 32 bits of the reply word: 7 gives 0x0000000700000004.
  void result(uint32_t r) { gate.answer({0, {4 | uint64_t(r) << 32}}); }
  Scripted_gate gate{"wygate_irq_state"};
};

class Interrupts : public Framework {
 protected:
  void SetUp() override {
    Framework::SetUp();
    // The lower bounds in these tests are measured with kern::now_us, while the 10 second limit of
    // raise_and_wait_handler uses the standard steady clock, which this scale does not touch.
    kern::set_time_scale(0.01);
    // Made once for the process and then reused by each interrupt test under the same name.
    static kern::Cap_idx icu = [] {
      kern::Cap_idx c = kern::cap_alloc();
      kern::create_icu(c);
      kern::test::set_name("icu", c);
      return c;
    }();
    (void)icu;
    irq_state_.result(0);
  }
  // Raises the interrupt and waits (bounded) until the handler has run.
  void raise_and_wait_handler() {
    // Read before the raise; the handler runs on another thread and could otherwise have counted
    // already, which would leave the loop waiting for a second run.
    int before = runs;
    ASSERT_EQ(kern::icu_raise(Irq), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs == before && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    // A failed ASSERT leaves just this helper, not the test that called it, so the test goes on
    // with its next step.
    ASSERT_GT(runs.load(), before);
  }
  static constexpr uint32_t Irq = 0x61;
  // Static because the handler is a plain function without an object, and atomic because the
  // interrupt thread writes it while the test reads it. Its address also serves as the `data`
  // pointer that the handler must get back.
  static inline std::atomic<int> runs{0};
  static inline std::atomic<int> handler_answer{0};
  static int handler(uint32_t irq, void *data) {
    EXPECT_EQ(irq, Irq);
    EXPECT_EQ(data, &runs);
    ++runs;
    return handler_answer.load();
  }
  Irq_state_service irq_state_;
};

TEST_F(Interrupts, RequestSignalPendingAndFree) {
  EXPECT_EQ(hsee_wait_for_irq_complete(), -3) << "none requested";
  ASSERT_EQ(hsee_request_irq(Irq, handler, 0xABC, 0, &runs), 0);
  auto rec = irq_state_.records();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].len, 9u);
  EXPECT_EQ(rec[0].state, 1u);
  EXPECT_EQ(rec[0].irq, Irq);
  EXPECT_EQ(rec[0].arg, 0xABCu);
  // The answer is 0 as for a first request, but the handler, argument and time-out given here are
  // ignored; the record count on the next line shows that nothing was reported again.
  EXPECT_EQ(hsee_request_irq(Irq, handler, 1, 0, &runs), 0) << "a second request does nothing";
  EXPECT_EQ(irq_state_.records().size(), 1u);

  // Handler 0: the wait gets the signal, also one that came while nobody
  // waited; two interrupts before a wait leave one signal.
  raise_and_wait_handler();
  EXPECT_EQ(hsee_wait_for_irq_complete(), 0);
  raise_and_wait_handler();
  raise_and_wait_handler();
  // The interrupt thread signals after its handler has returned: the handler
  // of one more interrupt, which signals nothing, runs only once the second
  // signal has been sent.
  handler_answer = 4;
  raise_and_wait_handler();
  handler_answer = 0;
  // Takes the one signal that the two interrupts left. The wait after it finds nothing and has to
  // run into its time-out.
  EXPECT_EQ(hsee_wait_for_irq_complete(), 0);
  uint64_t start = kern::now_us();
  EXPECT_EQ(hsee_wait_for_irq_complete(), -2) << "one pending signal at most";
  EXPECT_GE(kern::now_us() - start, 500000u) << "a time-out of 0 waits 500 ms";

  // A nonzero handler sends nothing.
  handler_answer = 4;
  raise_and_wait_handler();
  // The handler ran and returned 4, so the semaphore was not raised and the wait ends by time-out.
  EXPECT_EQ(hsee_wait_for_irq_complete(), -2);
  handler_answer = 0;

  // Set just before the free, so that the 7 can come only from the report of the release.
  irq_state_.result(7);
  EXPECT_EQ(hsee_free_irq(Irq), 7) << "the service's answer";
  rec = irq_state_.records();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].state, 2u);
  EXPECT_EQ(rec[1].irq, Irq);
  EXPECT_EQ(rec[1].arg, 255u);
  EXPECT_EQ(hsee_wait_for_irq_complete(), -3);
  // With no handle stored the function returns before it reports anything, so the service's 7 is
  // not seen and the record count stays at 2.
  EXPECT_EQ(hsee_free_irq(Irq), 0) << "none held";
  EXPECT_EQ(irq_state_.records().size(), 2u);
  EXPECT_EQ(kern::icu_raise(Irq), kern::Err::Noent) << "unbound at the interrupt controller";

  // A request again, with a time-out of its own.
  ASSERT_EQ(hsee_request_irq(Irq, handler, 0, 2000, &runs), 0);
  start = kern::now_us();
  EXPECT_EQ(hsee_wait_for_irq_complete(), -2);
  EXPECT_GE(kern::now_us() - start, 2000000u);
  // The interrupt state belongs to the process: a request left in place would turn the next one
  // into a no-op.
  hsee_free_irq(Irq);
}

TEST_F(Interrupts, TheInterruptStateRecordAndItsFailures) {
  // The accepted states are 1 to 3. This is the upper end; 0 and 4 below are turned away before a
  // message is sent, so the count stays at one record.
  EXPECT_EQ(set_irq_state(5, 3, 6), 0u);
  EXPECT_EQ(irq_state_.records().back().state, 3u);
  EXPECT_EQ(set_irq_state(5, 0, 6), 1u);
  EXPECT_EQ(set_irq_state(5, 4, 6), 1u);
  EXPECT_EQ(irq_state_.records().size(), 1u);
  // Four different bytes, so that a wrong byte order in the answer would show.
  irq_state_.result(0x01020304);
  // The number is signed in the call but sent as its 32-bit pattern, so -1 arrives as 0xFFFFFFFF.
  EXPECT_EQ(set_irq_state(-1, 1, 0), 0x01020304u);
  EXPECT_EQ(irq_state_.records().back().irq, 0xFFFFFFFFu);
  kern::test::set_name("wygate_irq_state", kern::Cap_invalid);
  EXPECT_EQ(set_irq_state(5, 1, 0), 1u) << "no service";
  // The name still leads to a capability, but its gate is gone. The lookup therefore succeeds and
  // the call fails, which is answered 2 and not the 1 of a missing name.
  kern::Cap_idx dead = kern::cap_alloc();
  kern::create_gate(dead);
  kern::test::set_name("wygate_irq_state", dead);
  kern::cap_free(dead);
  EXPECT_EQ(set_irq_state(5, 1, 0), 2u) << "a failed call";
}

TEST_F(Interrupts, AnInterruptWithoutIcuIsRefused) {
  // The request gets as far as storing the handler and creating the IRQ object, then fails at the
  // lookup of "icu". The stored state has to be cleared again, and since the report comes after a
  // successful bind, no record may appear.
  kern::test::set_name("icu", kern::Cap_invalid);
  EXPECT_EQ(hsee_request_irq(Irq, handler, 0, 0, &runs), -1);
  EXPECT_EQ(irq_state_.records().size(), 0u);
  EXPECT_EQ(hsee_wait_for_irq_complete(), -3);
}

// ---------------------------------------------------------------------------
// Lines, time and strings
// ---------------------------------------------------------------------------

TEST_F(Framework, LinesTimeAndStrings) {
  kern::kip_set_log_threshold(7);  // above every level: hsee lines have none
  // One line exactly at the limit and one beyond it. The first has its last character replaced by
  // a newline; the longer one is cut to 447 characters and gets none.
  std::string line(447, 'x'), longer(600, 'y');
  std::string out = kern::test::capture_stdout([&] {
    hsee_printf_va("%s", line.c_str());
    hsee_printf_va("100%% %s\n", "done");
    hsee_trace_start("probe");
    hsee_trace_end();
  });
  EXPECT_EQ(out.substr(0, 447), std::string(446, 'x') + "\n") << "447 characters end in a newline";
  EXPECT_NE(out.find("100% done\n"), std::string::npos);
  EXPECT_NE(out.find("hsee_trace_start:"), std::string::npos);
  EXPECT_NE(out.find(":Drv_probe\n"), std::string::npos);
  EXPECT_NE(out.find("hsee_trace_end:"), std::string::npos);
  EXPECT_NE(out.find(":Drv_end\n"), std::string::npos);
  out = kern::test::capture_stdout([&] { hsee_printf_va("%s", longer.c_str()); });
  EXPECT_EQ(out, std::string(447, 'y')) << "cut at 447 characters";

  EXPECT_EQ(hsee_drv_get_cntfrq(), kern::Counter_freq);
  uint64_t c0 = hsee_drv_get_cntvct();
  EXPECT_GE(hsee_drv_get_cntvct(), c0);
  uint32_t t[2];
  // Read before the call, so the reported time cannot be earlier. Both sides are in milliseconds:
  // a clock of 12345678 us is reported as 12 and 345, and 12 * 1000 + 345 equals 12345678 / 1000.
  uint64_t before = kern::kip_clock();
  hsee_get_system_time(t);
  EXPECT_GE(uint64_t(t[0]) * 1000 + t[1], before / 1000);
  EXPECT_LT(t[1], 1000u);

  char dst[8];
  memset(dst, '#', sizeof(dst));
  // The NUL at index 2 lies inside the 6 bytes copied, so a copy that stopped there would lose the
  // 'c' and 'd' after it. The '#' filling shows whether anything is written past the sixth byte.
  const char src[8] = {'a', 'b', 0, 'c', 'd', 0, 0, 'e'};
  hsee_strncpy(dst, src, 6);
  EXPECT_EQ(memcmp(dst, src, 6), 0) << "past the NUL";
  EXPECT_EQ(dst[6], '#') << "nothing added";
}

}  // namespace
