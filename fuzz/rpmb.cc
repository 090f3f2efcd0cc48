// The RPMB device model on whatever the TEE sends: a request of any
// length, a response of any length, against a device whose state file
// lives in a directory of this run.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "nw/rpmb_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::unique_ptr<nw::Rpmb_device> dev =
      nw::Rpmb_device::open(wyfuzz::scratch_dir("rpmb") + "/rpmb.img", nw::Rpmb_geometry{});
  if (!dev) abort();
  wyfuzz::Input in(data, size);
  std::vector<uint8_t> resp(in.get<uint16_t>() % 8192);
  std::vector<uint8_t> req = in.rest();
  dev->command(req.data(), req.size(), resp.data(), resp.size());
  return 0;
}
