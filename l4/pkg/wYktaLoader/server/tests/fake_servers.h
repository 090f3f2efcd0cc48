// Scripted stand-ins of the servers the launch calls: the storage server's
// "sst_register", the eSE server's "ese_register" and the security
// manager's "VSD". Each serves a gate of its own on its own thread, records
// what it received and answers what it is told.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/registry.h"
#include "tee_uuid.h"

namespace kta_test {

// A server object on a fresh gate, served by a thread of its own.
class Fake_server : public kern::Server_object {
 public:
  Fake_server();
  ~Fake_server() override;  // destroys the gate; the thread is left waiting
  kern::Cap_idx gate() const { return gate_; }
  // Starts serving; called by the most derived constructor.
  void start();

 private:
  kern::Cap_idx gate_ = kern::Cap_invalid;
  std::thread th_;
};

// One registration request as "sst_register" or "ese_register" saw it.
struct Reg_event {
  uint32_t op;       // 0 register, 1 unregister
  TEE_UUID uuid;
  uint64_t kind;     // storage kind (0 for eSE)
  uint64_t rpmb_size;
  bool service_cap;  // a capability came with it
};

class Fake_sst : public Fake_server {
 public:
  Fake_sst() { start(); }
  // Registrations of `kind` are answered `label` (0: a fresh gate).
  void answer(uint64_t kind, int64_t label);
  std::vector<Reg_event> events();
  void buffer_demand(kern::Rcv_bufs &b) const override;
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  kern::Cap_idx rcv_ = kern::cap_alloc();
  std::mutex lock_;  // guards every field below
  std::map<uint64_t, int64_t> answers_;
  std::vector<Reg_event> events_;
  std::vector<kern::Cap_idx> given_;
};

class Fake_ese : public Fake_server {
 public:
  Fake_ese() { start(); }
  void answer(int64_t label) { label_ = label; }
  std::vector<Reg_event> events();
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  std::atomic<int64_t> label_{0};
  std::mutex lock_;  // guards events_ and given_
  std::vector<Reg_event> events_;
  std::vector<kern::Cap_idx> given_;
};

class Fake_vsd : public Fake_server {
 public:
  Fake_vsd() { start(); }
  // The image answered for the TA of 32 hex digits `name`.
  void add(const std::string &name, const std::vector<uint8_t> &image);
  std::vector<std::string> asked();
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  std::mutex lock_;  // guards images_ and asked_
  std::map<std::string, std::vector<uint8_t>> images_;
  std::vector<std::string> asked_;
  kern::Cap_idx last_ = kern::Cap_invalid;  // released at the next answer, as the server does
};

}  // namespace kta_test
