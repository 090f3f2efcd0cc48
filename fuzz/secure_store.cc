// The security manager's secure store over a region whose control area
// holds whatever the input says (on virtual RPMB the region lives in the
// normal world's files): start-up, then every record operation on the
// records it finds, a restart, and the reads again.
//
// Input: patches {u16 block, u8 offset, u8 length, length bytes} onto a
// region of 1024 blocks whose control block starts with the magic.
#include <cstdlib>

#include "fake_region.h"
#include "fuzz_input.h"
#include "secure_store.h"
#include "ta_record_store.h"
#include "tee_store_manager.h"

namespace {

void exercise(Secure_store_partition &s, bool write) {
  Secure_store_control *c = s.control();
  if (!c) return;
  std::vector<TEE_UUID> found;
  c->find_frame_if(Secmgr_frame_ta_info, [&](const Secure_store_frame &f) {
    TEE_UUID u;
    memcpy(&u, f.bytes, sizeof(u));
    found.push_back(u);
    return false;
  });
  uint8_t buf[Sec_bind_data_max];
  for (const TEE_UUID &u : found) {
    Sec_ta_info info;
    get_ta_info(s, &u, &info);
    uint32_t n = 0;
    for (uint32_t slot = 0; slot < Sec_bind_slots; ++slot) get_ta_bind_data(s, &u, slot, buf, sizeof(buf), &n);
    if (!write) continue;
    int32_t counter = 0;
    if (query_ta_counter(s, &u, &counter) == 0) update_ta_counter(s, &u, int32_t(uint32_t(counter) + 1));
    update_ta_bind_data(s, &u, 0, "fuzz", 4, false);
    update_ta_bind_data(s, &u, 1, "fuzz", 4, true);
  }
  if (write && !found.empty()) delete_ta_info(s, &found.front());
  if (write) {
    TEE_UUID fresh{0xF0220000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    update_ta_counter(s, &fresh, 7);
  }
  auto m = Tee_store_manager::create(s, "_l1_secmgr_info_tee");
  if (m) m->read_data(buf, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    kern::kip_set_log_threshold(6);  // above every level: the store logs much
    return true;
  }();
  (void)quiet;
  sectest::Fake_region r(1024);
  r.put32(Secmgr_ctrl_block, 0, SECMGR_CTRL_MAGIC);
  wyfuzz::Input in(data, size);
  while (in.left() >= 4) {
    uint32_t block = in.get<uint16_t>() % 1024;
    uint32_t offset = in.get<uint8_t>();
    std::vector<uint8_t> bytes = in.bytes(in.get<uint8_t>());
    size_t n = bytes.size() < 256 - offset ? bytes.size() : 256 - offset;
    if (n) memcpy(r.block(block) + offset, bytes.data(), n);
  }
  {
    Secure_store_partition s;
    if (s.start() == 0) exercise(s, true);
  }
  Secure_store_partition again;
  if (again.start() == 0) exercise(again, false);
  return 0;
}
