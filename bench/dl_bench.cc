// The authentication of a hosted-application image of 1 MiB
// (htee_sec_img_auth: the container walk, the header hash, two RSA-2048 PSS
// signatures, the data hash) next to one SHA-256 of the same 1 MiB, measured
// in the same run: what the chain adds to the hash it cannot avoid.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_main.h"
#include "fake_sys.h"
#include "ha_fixture.h"
#include "seclib_img.h"

namespace {

constexpr size_t Image_bytes = 1 << 20;

// The fuses as the kernel answers them (secure boot off), and no log lines
// kept: the benchmark measures the library.
class Quiet_kernel : public fwk::test::Fake_sys {
 public:
  Quiet_kernel() {
    on_ioctl = [](uint32_t, uint32_t, void *rec) {
      memset(rec, 0, 4);  // op 12: secure boot off
      return 0;
    };
  }
  void log_line(const char *, size_t) override {}
};

struct Image {
  hafx::Bytes container, data;
  hafx::Bytes oem;
  bool ok = false;
  Image() {
    const std::string dir = HA_FIXTURE_KEY_DIR;
    auto root = hafx::Rsa_key::load(dir + "/root.pem"), content = hafx::Rsa_key::load(dir + "/content.pem");
    if (!root || !content) return;
    hafx::Build b;
    b.image.resize(Image_bytes);
    uint32_t x = 0x9E3779B9;
    for (auto &c : b.image) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = uint8_t(x);
    }
    b.root = root.get();
    b.content = content.get();
    container = hafx::build(b);
    data = b.image;
    oem = root->n();
    ok = true;
  }
};

const Image &image() {
  static Image i;
  return i;
}

void BM_sec_img_auth_1MiB(benchmark::State &st) {
  const Image &img = image();
  if (!img.ok) {
    st.SkipWithError("no test keys (run from build/ after building ha_fixture_keys)");
    return;
  }
  Quiet_kernel k;
  hafx::Bytes c = img.container;
  for (auto _ : st) {
    seclib_set_oemkey(img.oem.data(), uint32_t(img.oem.size()));
    uint32_t off = 0, len = 0;
    if (htee_sec_img_auth(c.data(), "ha_hello", 0, &off, &len, uint32_t(c.size())) != 0)
      st.SkipWithError("the image did not authenticate");
    benchmark::DoNotOptimize(off);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(Image_bytes));
}
BENCHMARK(BM_sec_img_auth_1MiB)->UseRealTime();

void BM_sha256_1MiB(benchmark::State &st) {
  const Image &img = image();
  if (!img.ok) {
    st.SkipWithError("no test keys");
    return;
  }
  uint8_t h[32];
  for (auto _ : st) {
    sha256(img.data.data(), img.data.size(), h);
    benchmark::DoNotOptimize(h);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(Image_bytes));
}
BENCHMARK(BM_sha256_1MiB)->UseRealTime();

struct Register {
  Register() {
    bench::add_ratio({"image authentication / SHA-256 of 1 MiB", "BM_sec_img_auth_1MiB/real_time",
                      "BM_sha256_1MiB/real_time", 1.3});
  }
} reg;

}  // namespace
