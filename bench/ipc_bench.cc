// The layer's IPC call between two processes against a raw SOCK_SEQPACKET
// ping-pong between two processes, call for call in one run, both echo
// processes on one core and the client on another (bench::Placement).
#include <memory>

#include "bench_main.h"
#include "echo_peers.h"

namespace {

constexpr double Ipc_target = 1.25;
constexpr uint64_t Calls_per_round = 2000;
constexpr uint64_t Rounds = 5;

void BM_ipc_call_vs_raw_pingpong(benchmark::State &st) {
  std::unique_ptr<bench::Raw_echo> raw;
  std::unique_ptr<bench::Layer_echo> layer;
  bench::Placement place;
  // Each round: fresh echo processes, both on one core, the client on
  // another.
  auto start = [&] {
    raw.reset();
    layer.reset();
    raw = std::make_unique<bench::Raw_echo>();
    layer = std::make_unique<bench::Layer_echo>();
    auto [client, echo] = place.next();
    bench::Placement::pin(raw->pid(), echo);
    bench::Placement::pin(layer->pid(), echo);
    return raw->ok() && layer->ok();
  };
  if (!start()) {
    st.SkipWithError("cannot start the echo processes");
    return;
  }
  std::vector<bench::Side> sides = {{"layer_call", [&] { return layer->call(); }, {}},
                                    {"raw_pingpong", [&] { return raw->round_trip(); }, {}}};
  if (!bench::interleave(st, sides, start, Calls_per_round)) return;
  bench::ratio("layer IPC call / raw SOCK_SEQPACKET ping-pong", sides[0].median(), sides[1].median(),
               Ipc_target);
  bench::figure("  layer IPC call (median)", sides[0].median() / 1000, "us");
  bench::figure("  raw ping-pong (median)", sides[1].median() / 1000, "us");
}
BENCHMARK(BM_ipc_call_vs_raw_pingpong)->Iterations(Calls_per_round * Rounds)->UseManualTime();

}  // namespace
