// What the front ends (payment, FIDO, WeChat) share: the query of the TA in
// use with their failure line, and the vendor path, which wraps one
// fpc_command in an FP_IPC_VENDOR_BLOCK request when that TA is fpcuuid.
// Built into every front-end library with its own copy of the core;
// nothing here is exported.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fp_client_api_ipc.h"
#include "fpc_command.h"

// The failure lines of one operation's vendor path (their forms differ by
// operation: the "[function][line]" form, the "function:line->" form, and
// the latter with the block size in the no-memory line).
enum class Fp_lines { Bracket, Arrow, Arrow_sized };

// Where a line comes from: the library's source name, the operation and
// the line of the call.
struct Fp_site {
  const char *src;
  const char *fn;
  int line;
  Fp_lines lines;
};

// The fingerprint TA in use: 0, else the query's code after the line
// "get fp vendor failed=%d".
int fp_query_vendor(const Fp_site &site, TEE_UUID *out);

bool fp_is_vendor(const TEE_UUID &u);

// The vendor TA's answer: the whole fpc_command as it came back.
class Fp_vendor_answer {
 public:
  const uint8_t *block() const { return block_.get(); }
  // The payload length word (the operation has one).
  uint32_t length(const Fpc_layout &l) const;
  const uint8_t *payload(const Fpc_layout &l) const { return block_.get() + l.payload_at; }

 private:
  friend int fp_vendor_call(const Fpc_layout &, const Fp_site &, const TEE_UUID &,
                            Fp_vendor_answer *);
  struct Free {
    void operator()(void *p) const { free(p); }
  };
  std::unique_ptr<uint8_t, Free> block_;
};

// Sends the operation's fpc_command (group, command, the preset in its
// length word, zeros elsewhere) with the result word 0xFFFFFFFF. 0 with the
// answer; else, after the operation's line, -1 (no memory), the core's
// result (IPC failure) or the TA's result word (handler failure).
int fp_vendor_call(const Fpc_layout &l, const Fp_site &site, const TEE_UUID &uuid,
                   Fp_vendor_answer *answer);

// fp_vendor_call, then the payload into dst: its length must lie within
// the layout's preset and `room` (else the handler-failure line and -1,
// nothing copied); *got receives it.
int fp_vendor_payload(const Fpc_layout &l, const Fp_site &site, const TEE_UUID &uuid, void *dst,
                      uint32_t room, uint32_t *got);
