// The loader's front end on a client request in the pool: the header and
// the parameters read once, every memory reference checked against the
// pool, the session operation run (no TA can be launched here: opens fail
// as for an unknown TA, invokes name no session) and the results written
// back. Input: u32 place of the message in the pool (or outside it), then
// the pool's first bytes.
#include <cstring>

#include "front_end.h"
#include "fuzz_input.h"
#include "kern/kip.h"
#include "loader_fixture.h"

using kta_test::Test_pool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    kta_test::loader_setup();
    kern::kip_set_log_threshold(7);  // every refusal logs a line
    return true;
  }();
  (void)ready;
  wyfuzz::Input in(data, size);
  uint32_t place = in.get<uint32_t>();
  uint8_t *pool = Test_pool::get().at(Test_pool::Pool_pa);
  memset(pool, 0, Test_pool::Pool_size);
  std::vector<uint8_t> bytes = in.bytes(Test_pool::Pool_size);
  if (!bytes.empty()) memcpy(pool, bytes.data(), bytes.size());
  // Mostly inside the pool (any alignment), sometimes anywhere.
  uint64_t pa = place & 0x80000000u ? uint64_t(place) << 4
                                    : Test_pool::Pool_pa + (place % Test_pool::Pool_size);
  KtaLoader::handle_client_request(pa);
  return 0;
}
