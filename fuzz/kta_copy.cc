// The caller's side of a TA's parameter buffer: the copy into the buffer
// (types, slots, blocks), the TA's answer (any bytes, written over the
// buffer), and the copy back into the caller's parameters. The buffer and
// every caller buffer are exactly their size.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "kta_agent.h"

namespace Pt = Kta_param_type;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wyfuzz::Input in(data, size);
  uint32_t types = in.get<uint16_t>();
  std::vector<uint8_t> buffer(in.get<uint16_t>() % 8192);
  Kta_param params[4] = {};
  std::vector<uint8_t> caller[4];
  for (unsigned i = 0; i < 4; ++i) {
    if (Pt::is_memref(Pt::get(types, i))) {
      caller[i] = in.bytes(in.get<uint16_t>() % 4096);
      params[i].memref.buffer = reinterpret_cast<uint64_t>(caller[i].data());
      params[i].memref.size = uint32_t(caller[i].size());
    } else {
      params[i].value.a = in.get<uint32_t>();
      params[i].value.b = in.get<uint32_t>();
    }
  }
  KtaMgmt::Kta_copy_plan plan{};
  if (KtaMgmt::kta_copy_in(buffer.data(), buffer.size(), types, params, plan) != 0) return 0;
  // The TA's answer.
  std::vector<uint8_t> answer = in.rest();
  size_t n = answer.size() < buffer.size() ? answer.size() : buffer.size();
  if (n) memcpy(buffer.data(), answer.data(), n);
  KtaMgmt::kta_copy_back(buffer.data(), plan, params);
  return 0;
}
