// The kernel's side of the ioctl calls for the API's tests: a handler per
// (family, op); an operation without one succeeds and leaves the record.
#pragma once

#include <functional>
#include <map>

#include "fake_sys.h"
#include "htee_api.h"

namespace api_test {

class Api_fake : public fwk::test::Fake_sys {
 public:
  using Fn = std::function<int(void *record)>;
  Api_fake() {
    on_ioctl = [this](uint32_t family, uint32_t op, void *rec) {
      auto it = ops.find(key(family, op));
      if (it != ops.end()) return it->second(rec);
      return all_fail;
    };
  }
  void on(uint32_t family, uint32_t op, Fn fn) { ops[key(family, op)] = std::move(fn); }
  int ioctl_count() const { return count("ioctl"); }
  int all_fail = 0;  // the result of every operation without a handler

 private:
  static uint64_t key(uint32_t f, uint32_t o) { return (uint64_t(f) << 32) | o; }
  std::map<uint64_t, Fn> ops;
};

}  // namespace api_test
