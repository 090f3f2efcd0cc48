// Hypercalls to the hypervisor stand-in, as a caller in another process
// issues them.
//
// The stand-in listens on a SOCK_SEQPACKET socket. A caller sends one
// request per message and reads one answer; a connection carries any
// number of calls, one after the other:
//   request (64 bytes): x0 (function id), x1 ... x7
//   answer  (32 bytes): x0 ... x3
// A message of any other size ends the connection unanswered.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "hyp/fd.h"

namespace hyp {

struct Hvc_request {
  uint64_t x[8];
};
static_assert(sizeof(Hvc_request) == 64);

struct Hvc_answer {
  uint64_t x[4];
};
static_assert(sizeof(Hvc_answer) == 32);

// The SMC calling convention's answer to a function nobody serves: x0 = -1.
constexpr uint64_t Hvc_unknown_function = ~0ull;

// A connection to the stand-in's socket.
class Hvc_client {
 public:
  static std::unique_ptr<Hvc_client> connect(const std::string &socket, std::string *error);
  // One hypercall; 0, or -errno when the stand-in could not be reached.
  int call(const Hvc_request &req, Hvc_answer *out);

 private:
  explicit Hvc_client(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// "{0x0, 0x84000001, 0x0, 0x0}": each word in hex, small negative values
// (errors) signed, as "-0x16".
std::string answer_text(const Hvc_answer &a);

// One hypercall on a connection of its own.
int hvc_call(const std::string &socket, const Hvc_request &req, Hvc_answer *out,
             std::string *error);

}  // namespace hyp
