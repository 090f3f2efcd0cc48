// A memory-map server for tests in this process ("wymap_map" or
// "wymap_map_ns"): records each request and maps pages of a dataspace of
// its own in place of the physical memory asked for, or refuses.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kern/mem.h"
#include "map_request.h"
#include "scripted_gate.h"

namespace drv_test {

class Recording_map {
 public:
  static constexpr unsigned Order = 16;  // 64 KiB: the largest block it hands out
  static constexpr uint64_t Size = uint64_t{1} << Order;

  explicit Recording_map(const char *name)
      : gate_([this](const kern::test::Scripted_gate::Msg &m, kern::Utcb *u) { return serve(m, u); },
              name) {
    ds_ = kern::cap_alloc();
    void *p = nullptr;
    kern::ds_alloc(ds_, Size);
    kern::rm_attach(&p, Size, kern::Rm_flags::RW | kern::Rm_flags::Search, ds_, 0, Order);
    base_ = static_cast<uint8_t *>(p);
  }
  ~Recording_map() {
    kern::rm_detach(base_);
    kern::cap_free(ds_);
  }

  // The MAP_OP_MAP requests so far.
  std::vector<map_request> requests() {
    std::lock_guard l(lock_);
    return requests_;
  }
  // The memory a mapping reaches.
  uint8_t *memory() const { return base_; }
  // Map requests are answered with this label from now on (0: mapped).
  void refuse(int64_t label) {
    std::lock_guard l(lock_);
    refuse_ = label;
  }

 private:
  kern::test::Scripted_gate::Answer serve(const kern::test::Scripted_gate::Msg &m, kern::Utcb *u) {
    map_request r = map_request_load(m.words.data(), unsigned(m.words.size()));
    if (r.op == MAP_OP_FREE) return {false, kern::Msg_tag(0)};
    std::lock_guard l(lock_);
    requests_.push_back(r);
    unsigned order = unsigned(r.order & 31);
    if (refuse_ || order > Order) return {false, kern::Msg_tag(refuse_ ? refuse_ : kern::Err::Inval)};
    u->mr[0] = reinterpret_cast<uint64_t>(base_);
    kern::put_mem_item(1, 0, kern::Fpage::mem(reinterpret_cast<uint64_t>(base_), order, kern::Mem_rights::RW),
                       false);
    return {false, kern::Msg_tag(0, 1, 1)};
  }

  kern::Cap_idx ds_ = kern::Cap_invalid;
  uint8_t *base_ = nullptr;
  std::mutex lock_;  // guards requests_ and refuse_
  std::vector<map_request> requests_;
  int64_t refuse_ = 0;
  kern::test::Scripted_gate gate_;  // last: serves once the rest is made
};

}  // namespace drv_test
