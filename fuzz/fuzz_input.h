// Reading a fuzzer's input as a sequence of fields: each read takes the
// next bytes, and reads past the end give zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace wyfuzz {

// A directory of this run for what a target must keep in files, made at
// first use ("$TMPDIR/wyfuzz-<name>.XXXXXX", /tmp without TMPDIR).
inline std::string scratch_dir(const char *name) {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/wyfuzz-" + name + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  return tmpl;
}

class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}

  template <typename T>
  T get() {
    T v{};
    size_t n = left_ < sizeof(T) ? left_ : sizeof(T);
    if (n) memcpy(&v, p_, n);
    p_ += n;
    left_ -= n;
    return v;
  }
  std::vector<uint8_t> bytes(size_t n) {
    if (n > left_) n = left_;
    std::vector<uint8_t> v(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return v;
  }
  std::vector<uint8_t> rest() { return bytes(left_); }
  size_t left() const { return left_; }

 private:
  const uint8_t *p_;
  size_t left_;
};

}  // namespace wyfuzz
