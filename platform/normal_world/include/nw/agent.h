// The normal world's agent: performs the file, property and RPMB requests
// that the TEE places in vfs_share_memory, and answers its time requests.
// `result` is written for every command; an answer never holds more than
// was asked for (unless a test tells it to, to check the TEE's clamping).
#pragma once

#include <dirent.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nw/config.h"
#include "nw/root_dir.h"

namespace nw {

class Rpmb_device;

// The two normal-world files that are not files below the root.
constexpr const char *Tz_vfs_path = "/dev/tz_vfs";
constexpr const char *Dci_notify_path = "/sys/bus/platform/devices/qedo/notify_ree_dci_handler";

// A TEE_UUID in its dashed form ("7778c03f-c30c-4dd0-a319-ea29643d4d4b")
// as the 16 bytes of its GP layout (u32, u16, u16 little-endian, then the
// eight clock-sequence-and-node bytes), as ioctl 80 answers it. False for
// any other text.
bool tee_uuid_from_text(const std::string &text, std::array<uint8_t, 16> *out);

class Agent {
 public:
  // Directories a device has before the TEE writes there.
  static const std::vector<std::string> &standard_dirs();

  Agent(const std::string &root, Rpmb_device *rpmb);
  ~Agent();
  Agent(const Agent &) = delete;
  Agent &operator=(const Agent &) = delete;
  bool ok() const { return root_.ok(); }

  // Performs the request in the buffer [shm, shm + size) and writes the
  // answer there.
  void handle(uint8_t *shm, uint32_t size);

  // A time request (param0 NQ_REETIME_*): {seconds, microseconds}.
  std::pair<uint64_t, uint64_t> time(uint64_t which) const;
  // Clocks in microseconds; by default the layer's scaled clock, the wall
  // clock starting at the host's time.
  void set_clocks(std::function<uint64_t()> uptime_us, std::function<uint64_t()> wall_us);

  // Properties (SETPROP, GETPROP).
  std::string property(const std::string &name) const;
  void set_property(const std::string &name, const std::string &value);

  // "/dev/tz_vfs": the fingerprint TA's TEE_UUID that ioctl 80 answers, or
  // a failure (minus an errno value) for the next ioctls.
  void set_fp_uuid(const std::array<uint8_t, 16> &uuid);
  void fail_fp_ioctl(int neg_errno);
  // What was written to the driver notification file.
  std::vector<std::string> dci_notifications() const;

  // Every other ioctl (on any open file) goes to `hook` with its request
  // number and the request's data area (`cap` bytes, answered in place);
  // its result is the ioctl's. Without a hook such an ioctl is -ENOTTY.
  using Ioctl_hook = std::function<int32_t(uint32_t request, uint8_t *data, uint32_t cap)>;
  void set_ioctl_hook(Ioctl_hook hook);

  // Answers claim `extra` more than asked (bytes read, entries, value).
  void overanswer(uint32_t extra);

  // Handles the TEE holds open now: files (and devices) and directories.
  size_t open_files() const;
  size_t open_dirs() const;

  Root_dir &root() { return root_; }

 private:
  enum class Kind : uint8_t { File, Tz_vfs, Dci_notify };
  struct Open_file {
    Kind kind;
    int fd;
    std::string written;  // Dci_notify
  };

  struct Request;
  int32_t dispatch(Request &r);
  int32_t do_open(Request &r);
  int32_t do_read(Request &r);
  int32_t do_write(Request &r);
  int32_t do_ioctl(Request &r);
  int32_t do_seek(Request &r);
  int32_t do_copy(Request &r);
  int32_t do_readdir(Request &r);
  int32_t do_getprop(Request &r);
  int32_t do_rpmb_command(Request &r);
  Open_file *file(uint32_t handle);

  Root_dir root_;
  Rpmb_device *rpmb_;
  mutable std::mutex lock_;  // guards everything below
  std::map<int, Open_file> files_;
  int next_file_ = 3;
  std::map<uint64_t, DIR *> dirs_;
  uint64_t next_dir_ = 1;
  std::map<int, bool> rpmb_handles_;
  int next_rpmb_ = 1;
  std::map<std::string, std::string> props_;
  std::array<uint8_t, 16> fp_uuid_{};
  int fp_fail_ = 0;
  std::vector<std::string> dci_;
  Ioctl_hook ioctl_hook_;
  uint32_t overanswer_ = 0;
  std::function<uint64_t()> uptime_us_, wall_us_;
};

}  // namespace nw
