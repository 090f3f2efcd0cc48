// The cost of verification in a cold open, through the real programs
// (tee_process.h): TEEC_OpenSession of a TA that is not running, for the
// unsigned ROM test TA test_kta (the loader takes it from its built-in
// table) and for signed and signed+encrypted builds of the same code
// (test_kta_signed, test_kta_enc), which the security manager reads from
// the normal world's root, verifies (certificate, signature, counter) and,
// for the encrypted one, deciphers first. One open of each per round, in
// an order that rotates; the sessions' close (the TAs' teardown) between
// the rounds is not timed.
#include <functional>
#include <vector>

#include "bench_main.h"
#include "tee_process.h"
#include "test_kta_cmds.h"

namespace {

const TEEC_UUID Signed_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xa0}};
const TEEC_UUID Encrypted_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xa1}};
constexpr double Target = 1.3;

struct Cold_open {
  const TEEC_UUID *uuid;
  TEEC_Session s{};
  bool open = false;
};

void BM_cold_open_verified(benchmark::State &st) {
  bench::Tee_process tee;
  TEEC_Context ctx{};
  if (!tee.connect(&ctx)) {
    st.SkipWithError("the TEE did not start");
    return;
  }
  Cold_open opens[] = {{&bench::Test_kta}, {&Signed_kta}, {&Encrypted_kta}};
  auto open = [&](Cold_open &o) {
    return [&] {
      TEEC_Operation op{};
      uint32_t origin;
      o.open = TEEC_OpenSession(&ctx, &o.s, o.uuid, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) == TEEC_SUCCESS;
      return o.open;
    };
  };
  // Between the rounds: each open was served by a fresh instance (its
  // first session), and its session goes, so that the next open launches
  // the TA again.
  auto check_and_close = [&] {
    bool fresh = true;
    for (Cold_open &o : opens) {
      if (!o.open) continue;
      TEEC_Operation op{};
      op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
      uint32_t origin;
      fresh = TEEC_InvokeCommand(&o.s, Test_kta_cmd::Stats, &op, &origin) == TEEC_SUCCESS &&
              op.params[0].value.b == 1 && fresh;
      TEEC_CloseSession(&o.s);
      o.open = false;
    }
    return fresh;
  };
  std::vector<bench::Side> sides = {{"rom", open(opens[0]), {}},
                                    {"signed", open(opens[1]), {}},
                                    {"signed_encrypted", open(opens[2]), {}}};
  // The first round outside the figures: every image read once.
  bool ok = sides[0].op() && sides[1].op() && sides[2].op() && check_and_close();
  if (!ok) st.SkipWithError("the first opens failed");
  else ok = bench::interleave(st, sides, check_and_close, 1);
  check_and_close();
  TEEC_FinalizeContext(&ctx);
  if (!ok) return;
  bench::ratio("cold open, signed / unsigned ROM image", sides[1].median(), sides[0].median(), Target);
  bench::ratio("cold open, signed+encrypted / unsigned ROM image", sides[2].median(), sides[0].median(), Target);
  bench::figure("  cold open of the ROM test_kta (median)", sides[0].median() / 1000, "us");
  bench::figure("  cold open of the signed build (median)", sides[1].median() / 1000, "us");
  bench::figure("  cold open of the signed+encrypted build (median)", sides[2].median() / 1000, "us");
}
BENCHMARK(BM_cold_open_verified)->Iterations(150)->UseManualTime();

}  // namespace
