// The normal world's RPMB device: a replay-protected partition with the
// standard authenticated 512-byte frames, behind the rpmb_req wrapper that
// the TEE's storage server sends (rpmb_wire.h).
//
// Key programmed once; HMAC-SHA-256 with that key over bytes 228..511 of
// each frame; a write counter that every authenticated write raises; the
// standard result codes. The key, the counter and every block persist in
// one file, so the device keeps its state across restarts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "nw/config.h"

namespace nw {

class Rpmb_device {
 public:
  // Something wrong in the next response, for the TEE's tests.
  enum class Fault : uint8_t {
    None,
    Type,               // response type off by one
    Address,            // address off by one
    Nonce,              // nonce changed
    Mac,                // MAC changed
    Counter,            // write counter off by one
    Lost_after_commit,  // a write is committed, its response lost (-EIO)
  };

  // Opens the device's file, or makes a fresh device (no key, counter 0,
  // zero blocks) with geometry `g`. An existing file keeps its own
  // geometry. Null when the file cannot be used.
  static std::unique_ptr<Rpmb_device> open(const std::string &file, const Rpmb_geometry &g);
  ~Rpmb_device();

  // One rpmb_req of req_len bytes; at most resp_len response bytes. Returns
  // the agent's result: 0, or minus an errno value for a request that is
  // not one.
  int command(const uint8_t *req, size_t req_len, uint8_t *resp, size_t resp_len);

  bool key_programmed() const;
  // Programs the key as a boot stage does; false when a key is programmed
  // already (it stays) or the file cannot be written.
  bool program_key(const std::array<uint8_t, 32> &key);
  uint32_t write_counter() const;
  uint32_t blocks() const;  // size multiplier x 512
  void inject(Fault f);
  // After `writes` more committed data writes the device answers nothing
  // any more (every command fails with -EIO and changes nothing), as when
  // the normal world dies in the middle of a transfer; -1: never. A device
  // opened again from its file answers as before.
  void cut_after_writes(int writes);

 private:
  Rpmb_device() = default;
  int data_request(const uint8_t *frames, size_t n, uint16_t expect_back, uint8_t *resp,
                   size_t resp_len);
  bool persist_header();

  mutable std::mutex lock_;  // guards the state below and the file
  int fd_ = -1;
  std::string file_;
  Rpmb_geometry geom_;
  bool key_set_ = false;
  std::array<uint8_t, 32> key_{};
  uint32_t counter_ = 0;
  Fault fault_ = Fault::None;
  int cut_after_ = -1;
};

}  // namespace nw
