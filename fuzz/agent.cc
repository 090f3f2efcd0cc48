// The normal-world agent on whatever the TEE writes into vfs_share_memory:
// the command, its words and the data area (paths among them), against a
// root of this run that is laid anew every few thousand inputs so that the
// files it makes stay small. The buffer is exactly its size.
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "nw/agent.h"
#include "nw/rpmb_device.h"
#include "vfs_share_memory.h"

namespace {

std::string run_dir() {
  static std::string d = wyfuzz::scratch_dir("agent");
  return d;
}

struct World {
  std::unique_ptr<nw::Rpmb_device> rpmb;
  std::unique_ptr<nw::Agent> agent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static World w;
  static unsigned runs = 0;
  if (runs++ % 4096 == 0) {
    w.agent.reset();
    w.rpmb.reset();
    std::error_code ec;
    std::filesystem::remove_all(run_dir() + "/root", ec);
    w.rpmb = nw::Rpmb_device::open(run_dir() + "/rpmb.img", nw::Rpmb_geometry{});
    w.agent = std::make_unique<nw::Agent>(run_dir() + "/root", w.rpmb.get());
  }
  wyfuzz::Input in(data, size);
  // A data area of up to 8 KiB (the real one has 64 KiB): the five header
  // words, then the data.
  uint32_t cap = in.get<uint16_t>() % 8192;
  std::vector<uint8_t> shm(VFS_SHM_DATA_OFFSET + cap);
  std::vector<uint8_t> head = in.bytes(offsetof(vfs_share_memory, reserved));
  if (!head.empty()) memcpy(shm.data(), head.data(), head.size());
  std::vector<uint8_t> body = in.bytes(cap);
  if (!body.empty()) memcpy(shm.data() + VFS_SHM_DATA_OFFSET, body.data(), body.size());
  w.agent->handle(shm.data(), uint32_t(shm.size()));
  return 0;
}
