// The verify server "VSD" with a scripted pipeline: labels, opcodes, short
// and malformed requests, the name and UUID it hands the pipeline, the
// image's lifetime across queries, and the loader's client against it. The
// program's start as a task with scripted peers: its argument, a missing
// "sst_rpmb" or "VSD", and a good start's one report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures_io.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "peer.h"
#include "reg_servers.h"
#include "scripted_gate.h"
#include "secmgr_ipc.h"
#include "ta_images.h"
#include "test_secmgr_tas.h"
#include "test_support.h"
#include "verify_server.h"
#include "wy_sec_verify.h"
#include "wy_sst.h"
#include "wygate_services.h"

using namespace sectest;

namespace {

// The pipeline of a test: records each request, answers `code`, and puts
// a dataspace of `image` into the request (also when it refuses, as the
// real pipeline leaves what it read); keeps a copy of each dataspace.
struct Script {
  std::mutex lock;  // guards the fields
  int code = 0;
  Bytes image{1, 2, 3};
  struct Seen {
    TEE_UUID uuid;
    std::string name;
    uint32_t name_len;
  };
  std::vector<Seen> seen;
  std::vector<kern::Cap_idx> copies;

  int run(Vsd_query_request &r) {
    std::lock_guard l(lock);
    seen.push_back({r.uuid, r.name, r.name_len});
    r.ds = image_ds(image);
    r.image_size = image.size();
    kern::Cap_idx c = kern::cap_alloc();
    kern::cap_copy(c, r.ds);
    copies.push_back(c);
    return code;
  }
};

// The bytes a dataspace's memory still holds (0 once it was cut off).
long long backing_size(kern::Cap_idx ds) {
  int fd = kern::ds_descriptor(ds);
  if (fd < 0) return -1;
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return st.st_size;
}

class Vsd : public ::testing::Test {
 protected:
  void SetUp() override { kern::kip_set_log_threshold(2); }

  // One call with the given words (at most 63) and label; the reply's label
  // and the capability it carried (Cap_invalid for none).
  std::pair<long, kern::Cap_idx> call(const std::vector<uint64_t> &words, int64_t label = Vsd_label) {
    kern::Cap_idx slot = kern::cap_alloc();
    kern::Utcb *u = kern::utcb();
    for (size_t i = 0; i < words.size(); ++i) u->mr[i] = words[i];
    kern::Rcv_scope rcv({slot});
    kern::Msg_tag t = kern::ipc_call(serving_.gate(), kern::Msg_tag(label, unsigned(words.size())));
    long r = t.has_error() ? -2000 : long(t.label);
    if (!kern::cap_valid(slot)) {
      kern::cap_free(slot);
      slot = kern::Cap_invalid;
    }
    return {r, slot};
  }

  // The words of VSD_QUERY_TA with these fields.
  static std::vector<uint64_t> request(const std::string &name, const std::string &uuid) {
    Vsd_query_msg q{};
    q.tee_name_len = q.ta_uuid_len = Vsd_field_size;
    memcpy(q.tee_name, name.data(), std::min<size_t>(name.size(), Vsd_field_size));
    memcpy(q.ta_uuid, uuid.data(), std::min<size_t>(uuid.size(), Vsd_field_size));
    std::vector<uint64_t> w(Vsd_query_words);
    memcpy(w.data(), &q, sizeof(q));
    return w;
  }

  Script script_;
  Verify_namespace vsd_{[this](Vsd_query_request &r) { return script_.run(r); }};
  kern::test::Serving serving_{&vsd_};
};

const std::string Tee = "com.kestrontech.ktatee";
const std::string Hex = "0102030405060708090a0b0c0d0e0fa0";

TEST_F(Vsd, LabelsOpcodesAndShortRequests) {
  std::vector<uint64_t> good = request(Tee, Hex);
  std::vector<uint64_t> op1 = good, past = good, long_name = good, no_uuid = good;
  op1[0] = 1;
  past.resize(4);          // the name's 40 bytes run past the message
  long_name[1] = 505;      // longer than any string
  no_uuid.resize(7);       // no second string
  struct Case {
    const char *what;
    std::vector<uint64_t> words;
    int64_t label;
    long answer;
  } cases[] = {
      {"the dataspace protocol's label", good, 0x4000, kern::Err::Badproto},
      {"opcode 1", op1, Vsd_label, kern::Err::Nosys},
      {"no words", {}, Vsd_label, kern::Err::Noent},
      {"the opcode alone", {0}, Vsd_label, kern::Err::Noent},
      {"a name past the message", past, Vsd_label, kern::Err::Noent},
      {"a name of 505 bytes", long_name, Vsd_label, kern::Err::Noent},
      {"no UUID string", no_uuid, Vsd_label, kern::Err::Noent},
      {"a UUID of 31 digits", request(Tee, Hex.substr(1)), Vsd_label, kern::Err::Noent},
      {"a UUID of 33 digits", request(Tee, Hex + "0"), Vsd_label, kern::Err::Noent},
      {"a UUID with a non-hex digit", request(Tee, Hex.substr(0, 31) + "g"), Vsd_label, kern::Err::Noent},
      {"a UUID of 8 digits and spaces", request(Tee, "01020304" + std::string(24, ' ')), Vsd_label,
       kern::Err::Noent},
  };
  for (const Case &c : cases) {
    auto [r, cap] = call(c.words, c.label);
    EXPECT_EQ(r, c.answer) << c.what;
    EXPECT_TRUE(kern::cap_is_invalid(cap)) << c.what;
  }
  EXPECT_TRUE(script_.seen.empty()) << "nothing reached the pipeline";
}

TEST_F(Vsd, NameAndUuidAsThePipelineGetsThem) {
  const std::string forty(40, 'n');
  std::string out = kern::test::capture_stdout([&] {
    EXPECT_EQ(call(request(Tee, Hex)).first, 0);
    EXPECT_EQ(call(request(forty, "0102030405060708090A0B0C0D0E0FA0")).first, 0);
    // A name of "tee": the UUID string is not read.
    EXPECT_EQ(call(request("tee" + std::string(37, 'x'), "not a uuid")).first, 0);
  });
  ASSERT_EQ(script_.seen.size(), 3u);
  const TEE_UUID want = test_secmgr_uuid(0xa0), zero{};
  EXPECT_EQ(memcmp(&script_.seen[0].uuid, &want, 16), 0);
  EXPECT_EQ(script_.seen[0].name, Tee);
  EXPECT_EQ(script_.seen[0].name_len, Tee.size());
  EXPECT_EQ(memcmp(&script_.seen[1].uuid, &want, 16), 0) << "upper-case digits";
  EXPECT_EQ(script_.seen[1].name, forty) << "40 characters, ended by the server";
  EXPECT_EQ(script_.seen[1].name_len, 40u);
  EXPECT_EQ(memcmp(&script_.seen[2].uuid, &zero, 16), 0);
  EXPECT_NE(out.find("lookup ta: name 'tee" + std::string(37, 'x') + "' (40)"), std::string::npos) << out;
}

// After two successful queries the manager holds the second image only;
// the first stays whole for whoever holds it. A refused image is deleted,
// and a refusal leaves the last image as it was.
TEST_F(Vsd, ImagesLiveUntilTheirHoldersLetGo) {
  script_.image = Bytes(5000, 0xA1);
  auto [r1, first] = call(request(Tee, Hex));
  ASSERT_EQ(r1, 0);
  ASSERT_FALSE(kern::cap_is_invalid(first));
  EXPECT_EQ(kern::cap_rights(first) & kern::Rights::RW, kern::Rights::RW);
  script_.image = Bytes(3000, 0xB2);
  auto [r2, second] = call(request(Tee, Hex));
  ASSERT_EQ(r2, 0);
  EXPECT_EQ(ds_bytes(first, 5000), Bytes(5000, 0xA1)) << "the first image is still whole for its holder";
  EXPECT_GE(backing_size(first), 5000);
  const kern::Cap_idx last = vsd_.last_image();
  EXPECT_EQ(ds_bytes(last, 3000), Bytes(3000, 0xB2));
  EXPECT_GE(backing_size(script_.copies[0]), 5000) << "the manager dropped only its own copy";

  script_.code = 15;
  script_.image = Bytes(2000, 0xC3);
  std::string out = kern::test::capture_stdout([&] {
    auto [r3, none] = call(request(Tee, Hex));
    EXPECT_EQ(r3, kern::Err::Noent);
    EXPECT_TRUE(kern::cap_is_invalid(none));
  });
  EXPECT_NE(out.find("ta load failed err:15"), std::string::npos) << out;
  EXPECT_EQ(backing_size(script_.copies[2]), 0) << "the refused image is deleted";
  EXPECT_EQ(vsd_.last_image(), last);
  EXPECT_EQ(ds_bytes(last, 3000), Bytes(3000, 0xB2));
  EXPECT_EQ(ds_bytes(first, 5000), Bytes(5000, 0xA1));
}

TEST_F(Vsd, TheLoadersClientAgainstTheServer) {
  kern::test::set_name("VSD", serving_.gate());
  script_.image = Bytes(4096, 0x5C);
  kern::Cap_idx slot = kern::cap_alloc();
  ASSERT_EQ(open_verified_ta(Tee.c_str(), Hex.c_str(), slot), 0);
  EXPECT_EQ(ds_bytes(slot, 4096), Bytes(4096, 0x5C));
  ASSERT_EQ(script_.seen.size(), 1u);
  EXPECT_EQ(script_.seen[0].name, Tee);
  script_.code = 12;
  kern::Cap_idx empty = kern::cap_alloc();
  EXPECT_EQ(open_verified_ta(Tee.c_str(), Hex.c_str(), empty), 5);
  EXPECT_FALSE(kern::cap_valid(empty));
}

// ---------------------------------------------------------------------------
// The program's start
// ---------------------------------------------------------------------------

struct Start {
  long exit_value = 0;
  bool exited = false;
  std::vector<kern::test::Reg_event> registrations;
  std::vector<kern::test::Scripted_gate::Msg> reports;
  long vsd_answer = 0;  // of a call with the wrong label on "VSD" after the report
  size_t registered_at_report = 0;
  std::string out;
};

// wYsecManager as a task with `args`, the scripted "sst_register" and
// "wygate_msg", and the names of the start-up description, less `without`.
Start start_program(const std::vector<std::string> &args, const std::string &without = "") {
  Start s;
  kern::test::Fake_sst sst;
  kern::test::Scripted_gate msg;
  msg.script([&](const kern::test::Scripted_gate::Msg &, kern::Utcb *u) {
    s.registered_at_report = sst.events().size();
    u->mr[0] = 0;
    return kern::test::Scripted_gate::Answer{false, kern::Msg_tag(0, 1)};
  });
  kern::test::Exit_listener exits;
  const kern::Cap_idx vsd = kern::test::new_gate_cap();
  kern::Cap_idx rpmb = kern::cap_alloc(), vfs = kern::cap_alloc();
  kern::cap_make_empty(rpmb);
  kern::cap_make_empty(vfs);
  std::vector<kern::test::Named_cap> caps;
  for (const kern::test::Named_cap &c : std::vector<kern::test::Named_cap>{
           {"VSD", vsd},
           {"sst_register", sst.gate(), kern::Rights::RWS},
           {"sst_rpmb", rpmb},
           {"sst_vfs", vfs},
           {"wygate_msg", msg.gate(), kern::Rights::RWS}})
    if (without != c.name) caps.push_back(c);
  std::vector<std::string> argv{"wYsecManager"};
  argv.insert(argv.end(), args.begin(), args.end());
  s.out = kern::test::capture_stdout([&] {
    kern::Cap_idx task = kern::test::start_task(kern::test::build_dir() + "/bin/wYsecManager", argv, caps,
                                                exits.gate());
    ASSERT_FALSE(kern::cap_is_invalid(task));
    // The report or the end, whichever comes first.
    bool reported = false;
    for (int i = 0; i < 250 && !reported && !s.exited; ++i) {
      reported = msg.wait_msgs(1, 20);
      if (!reported) s.exited = exits.next(&s.exit_value, 20);
    }
    if (reported) {
      // Running: "VSD" answers.
      kern::utcb()->mr[0] = 0;
      kern::Msg_tag t = kern::ipc_call(vsd, kern::Msg_tag(0x4000, 1), kern::Timeout_never);
      s.vsd_answer = t.has_error() ? -2000 : long(t.label);
    }
    s.registrations = sst.events();
    s.reports = msg.msgs();
    kern::cap_free(task);
  });
  return s;
}

TEST(SecmgrStart, ArgumentsPeersAndTheOneReport) {
  Start none = start_program({});
  ASSERT_TRUE(none.exited);
  EXPECT_EQ(none.exit_value & 0xFF, 0xFF) << "exit code -1";
  EXPECT_NE(none.out.find("Wrong argument count: 1, please check!"), std::string::npos) << none.out;
  EXPECT_TRUE(none.reports.empty());

  Start no_rpmb = start_program({"0"}, "sst_rpmb");
  ASSERT_TRUE(no_rpmb.exited);
  EXPECT_EQ(no_rpmb.exit_value & 0xFF, 0xFF);
  EXPECT_NE(no_rpmb.out.find("failed to get 'sst_rpmb' capability"), std::string::npos) << no_rpmb.out;
  EXPECT_TRUE(no_rpmb.reports.empty()) << "no report";
  EXPECT_TRUE(no_rpmb.registrations.empty());

  // The verify thread cannot bind "VSD": no report, no endless wait.
  Start no_vsd = start_program({"0"}, "VSD");
  ASSERT_TRUE(no_vsd.exited);
  EXPECT_EQ(no_vsd.exit_value & 0xFF, 0xFF);
  EXPECT_NE(no_vsd.out.find("failed to register verify namespace"), std::string::npos) << no_vsd.out;
  EXPECT_TRUE(no_vsd.reports.empty());

  Start good = start_program({"6"});
  EXPECT_FALSE(good.exited) << good.out;
  EXPECT_EQ(good.vsd_answer, kern::Err::Badproto) << "\"VSD\" is served";
  ASSERT_EQ(good.registrations.size(), 2u);
  EXPECT_EQ(good.registrations[0].kind, SST_KIND_RPMB);
  EXPECT_EQ(good.registrations[0].rpmb_size, 0x40000u);
  EXPECT_EQ(good.registrations[1].kind, SST_KIND_VFS);
  for (const kern::test::Reg_event &e : good.registrations) {
    EXPECT_EQ(memcmp(&e.uuid, &SECMGR_SST_CLIENT_ID, 16), 0);
    EXPECT_TRUE(e.service_cap) << "the service gate comes with each";
  }
  ASSERT_EQ(good.reports.size(), 1u);
  EXPECT_EQ(good.registered_at_report, 2u) << "the report comes after both registrations";
  ASSERT_GE(good.reports[0].words.size(), 2u);
  EXPECT_EQ(good.reports[0].words[0], WOLK_msg_From_SERVICE);
  EXPECT_EQ(good.reports[0].words[1], 0u) << "status 0";
}

}  // namespace
