// Fixtures of the loader's tests: a fake launch that starts the scripted
// fake TA (fake_ta.h) as a real task of this process, a client pool in this
// process's memory, and builders of client requests.
//
// A fake TA's task has its control gate (the TA's "tee_server"), a service
// gate that nobody serves (a test may bind it) and its port to the TA
// manager, through which a test may speak as that TA.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app_task.h"
#include "fake_ta.h"
#include "kern/caps.h"
#include "kta_msg.h"
#include "tee_uuid.h"

namespace kta_test {

// --- fake launch -------------------------------------------------------------------

struct Fake_ta {
  TEE_UUID uuid;
  uint32_t ta_type = 0;
  uint32_t ta_flags = 0;
  std::vector<std::string> args;  // options of the fake TA program
  bool keep_task = true;          // the launcher keeps a reference to the task
  uint32_t driver_id = 0;
};

class Fake_launcher {
 public:
  // Installs itself as the loader's launch core.
  static Fake_launcher &get();

  void add(const Fake_ta &ta);
  int launches(const TEE_UUID &uuid);
  // Launches wait while held. entered() counts the launches that have
  // begun; wait_entered(n) waits until n have.
  void hold();
  void release();
  int entered();
  void wait_entered(int n);

  Fake_journal *journal() const { return journal_; }
  std::vector<Fake_entry> entries(uint32_t instance);
  std::vector<uint32_t> ops(uint32_t instance);
  // The task of a launched instance (the launcher keeps a reference, so that
  // a test can look at a task after its TA's teardown).
  KtaLoader::App_task *task(uint32_t instance);
  uint32_t last_instance();

 private:
  Fake_launcher();
  static KtaLoader::Task_ref launch(const TEE_UUID &uuid);

  std::mutex lock_;  // guards every field below
  std::condition_variable cv_;
  std::vector<Fake_ta> tas_;
  std::map<std::string, int> launches_;
  std::map<uint32_t, KtaLoader::Task_ref> tasks_;
  uint32_t instances_ = 0;
  bool held_ = false;
  int entered_ = 0;
  kern::Cap_idx journal_ds_;
  Fake_journal *journal_ = nullptr;
};

TEE_UUID make_uuid(uint8_t last);
std::string uuid_key(const TEE_UUID &u);

// --- client pool -----------------------------------------------------------------

// 64 KiB of this process's memory that the front end maps as the pool at
// physical address Pool_pa (registered once per process).
class Test_pool {
 public:
  static constexpr uint64_t Pool_pa = 0x88000000;
  static constexpr uint32_t Pool_size = 0x10000;

  static Test_pool &get();
  uint8_t *at(uint64_t pa) { return base_ + (pa - Pool_pa); }
  static int map(uint64_t pa, uint32_t size, uint32_t flags, void **va);

 private:
  Test_pool();
  uint8_t *base_;
};

// --- client requests -------------------------------------------------------------

// The octets of a UUID in RFC 4122 order, as two little-endian words.
void uuid_to_octets(const TEE_UUID &u, uint64_t *a, uint64_t *b);

Kta_msg_param value_param(uint64_t type, uint64_t a, uint64_t b);
Kta_msg_param tmem_param(uint64_t type, uint64_t pa, uint64_t size);
// The two meta parameters of an open.
std::vector<Kta_msg_param> open_meta(const TEE_UUID &ta, uint32_t login = KTA_MSG_LOGIN_PUBLIC,
                                     const TEE_UUID &client = TEE_UUID{});

// Writes a message at pool address pa (num_params = params.size() unless
// given) and pre-fills ret, ret_origin and session with markers.
constexpr uint32_t Untouched = 0xA5A5A5A5;
void put_msg(uint64_t pa, uint32_t cmd, uint32_t func, uint32_t session,
             const std::vector<Kta_msg_param> &params, int64_t num_params = -1);
Kta_msg_arg header(uint64_t pa);
Kta_msg_param param(uint64_t pa, unsigned i);

// KTA_HANDLER_CLIENT_REQUEST on handler `h`; returns the reply label.
int64_t request(uint64_t pa, unsigned h = 0);

// Sets up what main would: the default context, the pool, the fake launch.
void loader_setup();

// Captures this process's standard output while f runs.
std::string capture_stdout(const std::function<void()> &f);

}  // namespace kta_test
