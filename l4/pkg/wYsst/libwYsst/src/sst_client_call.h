// One call on a per-client gate of the storage server ("sst_vfs" or
// "sst_rpmb"), as every client operation of the library makes it:
//   (1) the caller checks its pointer arguments;
//   (2) the gate is looked up by name at every call;
//   (3) the message is written into this thread's registers and sent
//       without a time-out;
//   (4) an IPC error becomes -2000 minus the kernel's code, a reply that
//       cannot be one -1001, a message that does not fit -1002 (not sent);
//   (5) otherwise the reply label is the result.
// Failures are logged with the error prefix, naming the function.
#pragma once

#include <cstdint>

#include "kern/stream.h"
#include "wy_log.h"

// The error line of the library: "[sst:line/function]<err>" then the text.
#define SST_LOG_ERR(fmt, ...) \
  wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s" fmt, "sst", __LINE__, __func__, "", ##__VA_ARGS__)

namespace sst_client {

constexpr int Result_not_sent = -1002;

// "[...] failed ! invalid parameters", -1.
int invalid_parameters(const char *function);

struct Reply {
  int64_t label = 0;
  unsigned words = 0;  // reply words (registers mr[0..words) of this thread)
};

// Sends what `out` holds on the gate named `gate` (after its operation was
// put first). Returns 0 with the reply, or the negative result of (2) to
// (4), logged with `function`'s name.
int call(const char *gate, kern::Ipc_stream &out, const char *function, Reply *reply);

// The reply label as the result; a negative one is logged with
// `function`'s name. TEE codes (positive 0xFFFFxxxx labels) come back as
// their 32-bit pattern.
int label_result(const Reply &r, const char *function);
// call, then label_result.
int result(const char *gate, kern::Ipc_stream &out, const char *function, Reply *reply = nullptr);
// call, then the reply label whole (a negative one logged): the 64-bit
// results of the file operations (sizes, positions, counts, directory
// handles).
int64_t wide_result(const char *gate, kern::Ipc_stream &out, const char *function);

}  // namespace sst_client
