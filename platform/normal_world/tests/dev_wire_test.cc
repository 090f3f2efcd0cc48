// Frames of the TEE client device on a stream: a request goes out in one
// send with its parameters' bytes where they lie and reads back the same;
// several small frames taken in one receive come out one by one; a large
// body arrives whole across the reader's steps; a body announced and cut
// short ends the stream without the announced length ever held.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tee_dev_wire.h"

namespace {

using nw::Tee_request;
namespace dev = nw::dev;

struct Stream {
  int fd[2] = {-1, -1};
  Stream() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Stream() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

Tee_request request_with(size_t bytes) {
  Tee_request r;
  r.cmd = nw::Tee_cmd::Invoke;
  r.func = 7;
  r.session = 3;
  r.nparams = 2;
  r.params[0].type = nw::Tee_param_type::Value_input;
  r.params[0].a = 11;
  r.params[1].type = nw::Tee_param_type::Memref_inout;
  r.params[1].size = bytes;
  r.params[1].data.resize(bytes);
  for (size_t i = 0; i < bytes; ++i) r.params[1].data[i] = uint8_t(i * 7);
  return r;
}

TEST(DeviceFrames, SmallFramesInOneReceiveAndALargeBodyAcrossSteps) {
  Stream s;
  // Three small frames back to back, then one far above the reader's step.
  const size_t sizes[] = {0, 16, 300, 3 * dev::Read_step + 5};
  std::thread writer([&] {
    for (uint64_t id = 0; id < 4; ++id) {
      Tee_request r = request_with(sizes[id]);
      dev::Frame_out f(dev::Op_request, id + 1, r);
      EXPECT_EQ(f.size(), sizeof(dev::Frame_hdr) + dev::encode(r).size());
      EXPECT_TRUE(f.send_all(s.fd[0]));
    }
    shutdown(s.fd[0], SHUT_WR);
  });
  dev::Frame_reader in(s.fd[1]);
  for (uint64_t id = 0; id < 4; ++id) {
    dev::Frame_hdr h;
    dev::Body body;
    ASSERT_EQ(in.frame(h, body), dev::Recv::Frame) << id;
    EXPECT_EQ(h.id, id + 1);
    Tee_request r;
    ASSERT_TRUE(dev::decode(body.data(), body.size(), r)) << id;
    EXPECT_EQ(r.func, 7u);
    EXPECT_EQ(r.params[0].a, 11u);
    EXPECT_EQ(r.params[1].data, request_with(sizes[id]).params[1].data) << id;
  }
  dev::Frame_hdr h;
  dev::Body body;
  EXPECT_EQ(in.frame(h, body), dev::Recv::Closed);
  writer.join();
}

TEST(DeviceFrames, BadHeadersAndBodiesCutShort) {
  struct Case {
    const char *what;
    uint32_t magic;
    uint64_t len, sent;
    dev::Recv header, body;
  };
  const Case cases[] = {
      {"bad magic", 0x1234, 8, 8, dev::Recv::Malformed, dev::Recv::Frame},
      {"above the bound", dev::Magic, 1u << 20, 0, dev::Recv::Malformed, dev::Recv::Frame},
      {"cut short", dev::Magic, 1000, 100, dev::Recv::Frame, dev::Recv::Closed},
      {"announced, never sent", dev::Magic, 512u << 10, 0, dev::Recv::Frame, dev::Recv::Closed},
  };
  for (const Case &c : cases) {
    Stream s;
    dev::Frame_hdr h{c.magic, dev::Op_request, 1, c.len};
    std::vector<uint8_t> bytes(c.sent, 0xAB);
    ASSERT_EQ(send(s.fd[0], &h, sizeof(h), 0), ssize_t(sizeof(h)));
    if (c.sent) {
      ASSERT_EQ(send(s.fd[0], bytes.data(), bytes.size(), 0), ssize_t(c.sent));
    }
    shutdown(s.fd[0], SHUT_WR);
    dev::Frame_reader in(s.fd[1]);
    dev::Frame_hdr got;
    ASSERT_EQ(in.header(got, 600u << 10), c.header) << c.what;
    if (c.header != dev::Recv::Frame) continue;
    dev::Body body;
    EXPECT_EQ(in.body(got, body), c.body) << c.what;
    EXPECT_TRUE(body.empty()) << c.what;
    // Never more held than arrived, one step at most beyond it.
    EXPECT_LE(body.capacity(), c.sent + dev::Read_step) << c.what;
  }
}

}  // namespace
