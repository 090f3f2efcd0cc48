// The eSE server in the test's process, on its models: the SPI controller
// and the eSE card (hw/), the memory-map server wYmap as a task of its own
// (the probe maps the controller's window through it), a stand-in of the
// gateway's "wygate_msg" that keeps the start-up reports, "global_lock",
// and "ese_register". A thread of the test runs the program's start and
// then serves the TAs' gates as its main thread; the test plays the loader
// (lib_ese_capgrant) and the TAs.
//
// One system per process (the server keeps its state in the program, as a
// program does): ctest runs every test case in a process of its own. Time
// runs 10 times faster.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ese_server.h"
#include "hw/ese_card.h"
#include "hw/spi_controller.h"
#include "kern/registry.h"
#include "kern/types.h"
#include "tee_uuid.h"
#include "test_support.h"
#include "wy_log.h"

namespace esetest {

using Words = std::vector<uint64_t>;

// The gateway's "wygate_msg" as far as a server's start-up report goes.
class Msg_sink : public kern::Server_object {
 public:
  kern::Cap_idx gate() const { return serving_.gate(); }
  std::vector<Words> reports();
  kern::Msg_tag dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  std::mutex lock_;  // guards got_
  std::vector<Words> got_;
  kern::test::Serving serving_{this};  // last: served once the rest is made
};

struct Options {
  bool card = true;          // the eSE on chip select 0
  bool ese_register = true;  // "ese_register" in the server's table
};

class Ese_system {
 public:
  explicit Ese_system(const Options &o);
  // The program's start: 0, or its exit value.
  int start_result() const { return start_result_; }
  hw::Ese_card &card() { return card_; }
  hw::Spi_controller &spi() { return spi_; }
  Msg_sink &msg() { return msg_; }

 private:
  hw::Spi_controller spi_;
  hw::Ese_card card_;
  Msg_sink msg_;
  int start_result_ = 0;
  std::thread main_;
};

// Made at the first call with these options; lives as long as the process.
Ese_system &ese_system(const Options &o = {});

// --- the TA's side of "ese_client", message by message ------------------------------

struct Reply {
  kern::Msg_tag tag;
  Words words;
  bool error = false;
  int32_t result() const { return words.empty() ? 0 : int32_t(uint32_t(words[0])); }
  uint64_t word(size_t i) const { return i < words.size() ? words[i] : 0; }
};

// One request of raw words on a TA's gate (protocol label `label`).
Reply call(kern::Cap_idx gate, const Words &req, int64_t label = 0);

// A TA: its eSE gate from the server (as the loader gets it), and the
// handles of an open service, reader and session.
struct Ta {
  TEE_UUID uuid{};
  kern::Cap_idx gate = kern::Cap_invalid;
  uint64_t service = 0, reader = 0, session = 0;
  explicit Ta(uint8_t last);
  bool open();  // service, reader, session
  uint64_t channel(uint64_t logical, const std::vector<uint8_t> &aid);
  // A transfer dataspace: its id and where it is attached here.
  struct Ds {
    uint64_t id = 0;
    uint8_t *addr = nullptr;
  };
  Ds open_ds();
  // An APDU through a dataspace: {result, response}.
  std::pair<int32_t, std::vector<uint8_t>> transmit(uint64_t channel, const std::vector<uint8_t> &cmd,
                                                    const Ds &ds, uint64_t room = 0x10000);
};

// The request words of op 12 with the AID packed after its length.
Words open_channel_request(uint64_t session, uint64_t logical, const std::vector<uint8_t> &aid);

}  // namespace esetest
