// Fixture of the file service's tests: the storage server's core in this
// process (the storage manager on a thread of its own), the real
// normal-world agent on a temporary root behind a stand-in "wygate_vfs",
// and this process as the storage clients: its own service gate and
// Usermap_dataspace serve its pages to the server, and libwYsst calls the
// client's gate under "sst_vfs".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kern/caps.h"
#include "kern/registry.h"
#include "nw/agent.h"
#include "sst_registrar.h"
#include "ta_service.h"
#include "test_support.h"
#include "vfs_peer.h"
#include "wy_sst.h"

namespace ssttest {

// The agent of a temporary root answers every request of the shared
// "wygate_vfs" stand-in.
class Agent_vfs {
 public:
  static constexpr uint32_t Buffer_size = 0x1000 + 0x10000;  // as the normal world registers it

  Agent_vfs() : agent_(tmp_ / "root", nullptr), peer_(vfstest::Vfs_peer::shared(Buffer_size)) {
    peer_.script([this](uint8_t *shm, const vfstest::Vfs_peer::Request &) { answer(shm); });
  }
  ~Agent_vfs() { peer_.script(nullptr); }
  Agent_vfs(const Agent_vfs &) = delete;
  Agent_vfs &operator=(const Agent_vfs &) = delete;

  nw::Agent &agent() { return agent_; }
  // The stand-in "wygate_vfs" (its requests; a script of a test's own).
  vfstest::Vfs_peer &peer() { return peer_; }
  // The agent's answer, for scripts that pass requests on.
  void answer(uint8_t *shm) { agent_.handle(shm, Buffer_size); }
  // The host path of a storage path (below "/data/vendor/pqs/").
  std::string host(const std::string &rel) const { return tmp_ / ("root/data/vendor/pqs/" + rel); }
  std::string read(const std::string &rel) const { return nwtest::read_file(host(rel)); }
  void write(const std::string &rel, const std::string &bytes) const { nwtest::write_file(host(rel), bytes); }

 private:
  nwtest::Temp_dir tmp_;
  nw::Agent agent_;
  vfstest::Vfs_peer &peer_;
};

// This process's Usermap_dataspace: the page that holds an address of this
// process, as a TA's service thread hands it out.
class Self_usermap : public kern::Server_object {
 public:
  std::atomic<uint64_t> pages{0};  // pages handed out
  kern::Msg_tag dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) override {
    if (tag.label != kern::Proto::Dataspace) return kern::Msg_tag(kern::Err::Badproto);
    ++pages;
    if (ios.get<uint32_t>() != Usermap_op_map) return kern::Msg_tag(kern::Err::Nosys);
    const uint64_t page = ios.get<uint64_t>() & ~uint64_t{0xFFF};
    const uint64_t spot = ios.get<uint64_t>();
    const bool w = ios.get<uint64_t>() & Usermap_writable;
    ios.reset_out();
    ios.put_mem(spot & ~uint64_t{0xFFF}, kern::Fpage::mem(page, 12, w ? kern::Mem_rights::RW : kern::Mem_rights::R));
    return ios.tag(0);
  }
};

// This process's "ta_service": TA_SERVICE_GET_USERMAP hands out the gate
// of Self_usermap.
class Self_service : public kern::Server_object {
 public:
  kern::Msg_tag dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) override {
    ios.reset_out();
    ios.put_cap(usermap_.gate(), kern::Rights::RWS);
    return ios.tag(0);
  }
  kern::Cap_idx gate() const { return service_.gate(); }
  uint64_t pages() const { return map_.pages.load(); }

 private:
  Self_usermap map_;
  kern::test::Serving usermap_{&map_};
  kern::test::Serving service_{this};
};

// A storage client of this process: its UUID and its gate. use() makes it
// the one libwYsst calls.
struct Client {
  TEE_UUID uuid;
  kern::Cap_idx gate = kern::cap_alloc();

  int register_as(Self_service &svc, uint64_t kind = SST_KIND_VFS) {
    return sst_register_client(uuid, kind, 0, svc.gate(), gate);
  }
  void use() const { vfstest::set_name("sst_vfs", gate); }
};

constexpr TEE_UUID Client_b_uuid = {0xB0B0B0B0, 0x0506, 0x0708,
                                    {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x83}};

// The whole fixture: the agent, the storage manager with the default
// boot values' root key, client A (Test_kta_uuid, whose key is Client_key)
// in use and client B registered beside it.
struct Vfs_env {
  Agent_vfs nw;
  Registrar reg{valid_block()};
  Self_service &svc = kern::test::kept<Self_service>();
  Client a{Test_kta_uuid}, b{Client_b_uuid};

  Vfs_env() {
    EXPECT_EQ(a.register_as(svc), 0);
    EXPECT_EQ(b.register_as(svc), 0);
    a.use();
  }
  ~Vfs_env() {
    sst_unregister_client(a.uuid, SST_KIND_VFS);
    sst_unregister_client(b.uuid, SST_KIND_VFS);
  }
};

// A file of the client in use made with `bytes` (flags 0x242): the
// descriptor, still open.
inline int store(const char *path, const std::string &bytes) {
  int fd = sst_vfs_open(path, 0x242, 0600);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0 && !bytes.empty()) {
    EXPECT_EQ(sst_vfs_write(uint32_t(fd), bytes.data(), bytes.size()), int64_t(bytes.size())) << path;
  }
  return fd;
}

// The first `n` bytes of the file at `path` as the client in use reads
// them, or "<open N>" / "<read N>" for a failure.
inline std::string load(const char *path, size_t n = 4096) {
  int fd = sst_vfs_open(path, 0, 0);
  if (fd < 0) return "<open " + std::to_string(fd) + ">";
  std::string s(n, '\0');
  int64_t r = sst_vfs_read(uint32_t(fd), s.data(), n);
  sst_vfs_close(uint32_t(fd));
  if (r < 0) return "<read " + std::to_string(r) + ">";
  s.resize(size_t(r));
  return s;
}

}  // namespace ssttest
