// libwYgate reading the agent's answers: every call of the file, property,
// directory and RPMB families with an answer made of the input (the result
// word, the handle words, the data area), through the library's real path
// (the gateway's "wygate_vfs" played in this process, the file buffer
// mapped through wYmap). What the library copies out must stay within what
// was asked and within the caller's buffers, which are exactly their size.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "kern/kip.h"
#include "vfs_peer.h"
#include "wy_gate.h"

namespace {
constexpr uint32_t Buffer_size = 0x1000 + 0x4000;
constexpr uint32_t Capacity = Buffer_size - 0x1000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static vfstest::Vfs_peer &peer = [] () -> vfstest::Vfs_peer & {
    kern::kip_set_log_threshold(7);
    return vfstest::Vfs_peer::shared(Buffer_size);
  }();
  wyfuzz::Input in(data, size);
  uint8_t op = in.get<uint8_t>();
  uint32_t ask = in.get<uint16_t>() % (Capacity + 64);
  int32_t result = in.get<int32_t>();
  uint64_t handle = in.get<uint64_t>();
  std::vector<uint8_t> answer = in.rest();
  peer.script([&](uint8_t *shm, const vfstest::Vfs_peer::Request &) {
    memcpy(shm, &result, 4);
    memcpy(shm + 4, &handle, 8);
    if (!answer.empty())
      memcpy(shm + 0x1000, answer.data(), answer.size() < Capacity ? answer.size() : Capacity);
  });
  std::vector<uint8_t> buf(ask);
  switch (op % 9) {
    case 0: wolk_vfs_read(3, buf.data(), buf.size()); break;
    case 1: wolk_vfs_write(3, buf.data(), buf.size()); break;
    case 2: {
      std::vector<uint8_t> value(Capacity);
      wolk_vfs_getprop("prop", reinterpret_cast<char *>(value.data()));
      break;
    }
    case 3: {
      int max = int(ask / WOLK_VFS_DIRENT_SIZE);
      std::vector<uint8_t> entries(size_t(max) * WOLK_VFS_DIRENT_SIZE);
      wolk_vfs_readdir(handle, max, entries.data());
      break;
    }
    case 4: wolk_vfs_opendir("/data"); break;
    case 5: {
      std::vector<uint8_t> resp(ask);
      wolk_rpmb_command(1, buf.data(), uint32_t(buf.size() < 6 ? 0 : buf.size()), resp.data(),
                        uint32_t(resp.size()));
      break;
    }
    case 6: {
      uint8_t uuid[16];
      wolk_vfs_ioctl(3, 80, uuid);
      break;
    }
    case 7: wolk_vfs_lseek(3, int(handle), int(ask % 3)); break;
    case 8: wolk_vfs_size(3); break;
  }
  (void)wolk_vfs_errno();
  return 0;
}
