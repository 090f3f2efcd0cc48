// Settings of the normal-world stand-in: where its memory lies, what the
// secure monitor hands the TEE, where normal-world files and the RPMB
// device live, and where normal-world client programs find the TEE.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nw {

// Normal-world memory the stand-in owns, inside "nw_dram" (0x80000000,
// 256 MiB, non-secure) of the physical map.
struct Layout {
  uint64_t nq_pa = 0x80000000;   // Nq_memory
  uint64_t nq_capacity = 63;     // slots per ring: three regions of one page
  uint64_t vfs_pa = 0x80010000;  // vfs_share_memory
  uint32_t vfs_size = 0x1000 + 0x10000;
  uint64_t pool_pa = 0x81000000;  // the client shared-memory pool
  uint32_t pool_size = 64u << 20;
  // The pool: a head that only the driver maps (the requests' messages, and
  // the bytes of clients that have no slice), then `pool_slices` slices of
  // equal size, each with memory of its own that the device hands to one
  // client at a time (zero: no slices, every client copies through the head).
  // By default a 4 MiB head and 15 slices of 4 MiB, the most one block of
  // shared memory may hold.
  uint32_t pool_head = 4u << 20;
  uint32_t pool_slices = 15;
  uint64_t slice_size() const;  // page aligned; 0 without slices
  uint64_t head_size() const { return slice_size() ? pool_head : pool_size; }
  uint64_t slice_pa(unsigned i) const { return pool_pa + pool_head + uint64_t(i) * slice_size(); }
  // The DCI buffers of the driver TAs the normal world starts, one page
  // each (dci_buffer(0) the first): memory the normal world registers with
  // a driver (DRV_CMD_REGISTER_DCI_BUFFER) and the driver maps non-secure.
  uint64_t dci_pa = 0x80500000;
  uint32_t dci_size = 0x10000;  // 16 drivers
  static constexpr uint32_t Dci_page = 0x1000;
  uint64_t dci_buffer(unsigned i) const { return dci_pa + uint64_t(i) * Dci_page; }

  uint64_t nq_size() const;
};

// Secure memory the monitor fills for the storage server: one page for the
// TEE parameter block, one for the boot argument block and the key block.
struct Secure_layout {
  uint64_t base = 0x11000000;          // region "monitor_boot", two pages
  uint64_t param_page() const { return base; }
  uint64_t arg_page() const { return base + 0x1000; }
  static constexpr uint32_t Param_block_offset = 512;
  static constexpr uint32_t Key_block_offset = 0x800;
};

// What the secure monitor hands the TEE at start.
struct Boot_values {
  bool tagged_param_block = true;  // tagged list, else the fixed layout
  std::array<uint8_t, 32> rpmb_key{};
  uint32_t rpmb_size = 0x80000;
  uint32_t rel_wr_sec_count = 1;
  uint32_t set_key_flag = 0;
  std::array<std::array<uint8_t, 32>, 5> device_params{};
  uint32_t chip_id = 0x6789;
  std::vector<uint8_t> device_secret;  // at most 16 bytes
  std::vector<uint8_t> hardware_id;    // at most 32 bytes
  std::vector<uint8_t> psn;            // at most 20 bytes (the TEE keeps 12)
  std::array<uint8_t, 128> root_of_trust{};
  uint64_t rot_first_cursor = 0x1000;
  bool virtual_rpmb = false;           // T_GET_RPMB_VIR_FLAG word 0

  // Deterministic test values (a fixed key, secret, ids, root of trust
  // whose chunks chain by cursor).
  static Boot_values defaults();
};

struct Rpmb_geometry {
  uint8_t size_mult = 4;  // units of 128 KiB
  uint8_t rel_wr_sec_c = 1;
  std::array<uint8_t, 16> cid{'W', 'Y', 'N', 'W', 'R', 'P', 'M', 'B', 0, 0, 0, 0, 0, 0, 0, 1};
};

// What the TEE client device grants its clients, none of whom it trusts.
struct Device_limits {
  // Client connections at once; one more is refused (the client's calls
  // get TEEC_ERROR_BUSY) and closed.
  unsigned clients = 64;
  // Requests of one connection in progress at once, and the request bytes
  // they may hold together (one pool's worth: more cannot reach the TEE at
  // once anyway); the device reads no further frame of that client until
  // one ends.
  unsigned client_requests = 16;
  // Requests in flight to one TA at once, over all clients (fewer than the
  // gateway's four workers, so that a TA that does not answer leaves a
  // worker to the clients of other TAs); the others wait in the driver.
  unsigned ta_requests = 3;
  // How long a reply may wait for a client that does not read it before
  // the device drops that connection (ms, real time).
  unsigned reply_wait_ms = 5000;
};

struct Config {
  std::string root;       // normal-world files; every TEE path lives below it
  std::string rpmb_file;  // the RPMB device's state; empty: root + ".rpmb"
  std::string device;     // socket of the TEE client device; empty: none
  Device_limits device_limits;
  unsigned notify_irq = 0x5A;
  Layout layout;
  Secure_layout secure;
  Boot_values boot = Boot_values::defaults();
  Rpmb_geometry rpmb;
  // After T_GATEWAY_READY: register the file buffer and the pool, then ask
  // for the TEE's start. Off for tests that drive the queue by hand.
  bool run_startup = true;
  // The embedded secure element on chip select 0 of the SPI controller
  // (the controller is always there).
  bool ese = true;
  // The bound of a client's wait for a TEE that does not answer, in ms of
  // the layer's clock (tests scale it): a client request waits at most this
  // long for the TEE to start, and while commands are outstanding the TEE
  // may go this long without any monitor call (its yield threads call every
  // millisecond) before the driver takes it as gone and fails them. 0: no
  // bound.
  uint32_t tee_wait_ms = Default_tee_wait_ms;
  static constexpr uint32_t Default_tee_wait_ms = 5000;
  // What the boot stages before the TEE leave behind, set when the normal
  // world is made: the anti-rollback counter check on (bit 6 of the kernel
  // info page's word 0x1E0), the efuse checks disabled or not (bit 14), and
  // the RPMB device's key programmed with the boot values' key (a device
  // whose key is programmed already keeps it). A fresh device keeps its key
  // unprogrammed.
  bool counter_check = true;
  bool efuse_disabled = false;
  bool rpmb_key_at_boot = true;
};

}  // namespace nw
