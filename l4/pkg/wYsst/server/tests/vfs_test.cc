// The encrypted file service in this process (vfs_env.h): the stored
// format against known answers, reading and writing at every kind of
// position, holes and growth, truncation, the open flags, directories, the
// framing of the messages, the client's buffers and what unregistration
// closes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "sst_encf.h"
#include "sst_vfs.h"
#include "vfs_env.h"
#include "vfs_share_memory.h"
#include "wy_crypto_testing.h"

using namespace ssttest;

namespace {

// Storage file "known.bin" of Test_kta_uuid under the default boot values,
// its nonce "Nonce-01", with "known answer data" written at data position
// 21 of an empty file; as the openssl command line computes it:
//   header key = SHA-256(client key || "qivarnd")
//   header     = AES-256-ECB(header key, "ENCF" 01000000 nonce SHA-256("known.bin"))
//   data       = AES-256-CTR(client key, iv nonce || 0^8, 21 zero bytes || text)
constexpr const char *Known_header =
    "a69899adb2051e9dcc00aeb288a6bb177fdb91bf8623625b21b9c958d62f4a37"
    "d9ced06cf3ac5ee80e96c98d19c7bcfc";
constexpr const char *Known_data = "17bb685bc09e8cc45ae613b17167000ce5456c510c0c5fe0dbadc244c52cc78a92ff8cc2023e";

int nonce_source(void *, uint8_t *out, size_t len) {
  static const char Nonce[] = "Nonce-01";
  for (size_t i = 0; i < len; ++i) out[i] = uint8_t(Nonce[i % 8]);
  return 0;
}

// A raw request on `gate`: the reply label. `words` overrides the words
// the message is sent with.
int64_t raw(kern::Cap_idx gate, const std::function<void(kern::Ipc_stream &)> &fill, int words = -1) {
  kern::Ipc_stream o;
  fill(o);
  kern::Msg_tag t = o.tag(Sst_client_protocol);
  if (words >= 0) t.words = uint16_t(words);
  t = kern::ipc_call(gate, t);
  return t.has_error() ? kern::ipc_error_result(kern::utcb()->error) : t.label;
}

uint64_t addr_of(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

TEST(SstVfs, KnownAnswerFileOfTheDefaultBootValues) {
  Vfs_env env;
  wy_pf_cp_set_random_source(nonce_source, nullptr);
  int fd = sst_vfs_open("known.bin", 0x42, 0600);
  wy_pf_cp_set_random_source(nullptr, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sst_vfs_lseek(uint32_t(fd), 21, 0), 21);
  EXPECT_EQ(sst_vfs_write(uint32_t(fd), "known answer data", 17), 17);
  EXPECT_EQ(sst_vfs_size(uint32_t(fd)), 38);
  EXPECT_EQ(sst_vfs_close(uint32_t(fd)), 0);

  std::string f = env.nw.read("known.bin");
  ASSERT_EQ(f.size(), 48u + 38u);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t *>(f.data()), 48), Known_header);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t *>(f.data()) + 48, 38), Known_data);
  EXPECT_EQ(load("known.bin"), std::string(21, '\0') + "known answer data");
}

TEST(SstVfs, StoreReadRenameDelete) {
  Vfs_env env;
  const std::string text = "a secret of the TA, longer than one cipher block";
  int fd = store("note.txt", text);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sst_vfs_tell(uint32_t(fd)), int64_t(text.size()));
  EXPECT_EQ(sst_vfs_eof(uint32_t(fd)), 1);
  EXPECT_EQ(sst_vfs_lseek(uint32_t(fd), 2, 0), 2);
  EXPECT_EQ(sst_vfs_eof(uint32_t(fd)), 0);
  char part[6] = {};
  EXPECT_EQ(sst_vfs_read(uint32_t(fd), part, 5), 5);
  EXPECT_STREQ(part, "secre");
  EXPECT_EQ(sst_vfs_ferror(uint32_t(fd)), 0);
  EXPECT_EQ(sst_vfs_close(uint32_t(fd)), 0);
  EXPECT_EQ(sst_vfs_close(uint32_t(fd)), -1) << "no longer in the table";

  // The normal world holds the header and ciphertext only.
  std::string on_disk = env.nw.read("note.txt");
  EXPECT_EQ(on_disk.size(), text.size() + 48);
  EXPECT_NE(on_disk.substr(0, 4), "ENCF");
  EXPECT_EQ(on_disk.find("secret"), std::string::npos);
  EXPECT_EQ(load("note.txt"), text);

  // Renamed through the server it stays readable under its new name only.
  EXPECT_EQ(sst_vfs_rename("note.txt", "moved.txt"), 0);
  EXPECT_EQ(sst_vfs_exist("note.txt"), 0);
  EXPECT_EQ(sst_vfs_exist("moved.txt"), 1);
  EXPECT_EQ(load("moved.txt"), text);
  EXPECT_EQ(sst_vfs_unlink("moved.txt"), 0);
  EXPECT_EQ(sst_vfs_exist("moved.txt"), 0);
  EXPECT_EQ(sst_vfs_unlink("moved.txt"), -1);
}

TEST(SstVfs, SeeksInEveryWayAndOutOfRange) {
  Vfs_env env;
  int fd = store("seek.bin", std::string(100, 'x'));
  ASSERT_GE(fd, 0);
  const uint32_t f = uint32_t(fd);
  struct Case {
    int64_t start, offset;
    int32_t whence;
    int64_t result;  // -1: refused, position stays at start
  } cases[] = {
      {10, 0, 0, 0},     {10, 77, 0, 77},       {10, -1, 0, -1},     {10, -48, 0, -1},
      {10, 5, 1, 15},    {10, -10, 1, 0},       {10, -11, 1, -1},    {10, -58, 1, -1},
      {10, 0, 2, 100},   {10, -100, 2, 0},      {10, -101, 2, -1},   {10, 50, 2, 150},
      {10, 0, 3, -1},    {10, 0, -1, -1},       {10, 0, 7, -1},
      {10, Encf_data_max, 0, Encf_data_max},    {10, Encf_data_max + 1, 0, -1},
      {10, int64_t(1) << 32, 0, -1},             {10, Encf_data_max - 10, 1, Encf_data_max},
      {10, Encf_data_max - 9, 1, -1},            {10, INT64_MAX, 1, -1},
      {10, INT64_MIN, 2, -1},                    {10, -(int64_t(1) << 32) + 5, 1, -1},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(sst_vfs_lseek(f, c.start, 0), c.start);
    EXPECT_EQ(sst_vfs_lseek(f, c.offset, c.whence), c.result) << c.offset << " whence " << c.whence;
    EXPECT_EQ(sst_vfs_tell(f), c.result < 0 ? c.start : c.result) << c.offset << " whence " << c.whence;
  }
  // A write that would end beyond the i32 file range is refused before
  // anything is mapped or filled.
  const uint64_t pages = env.svc.pages();
  EXPECT_EQ(sst_vfs_lseek(f, 200, 0), 200);
  EXPECT_EQ(raw(env.a.gate, [&](kern::Ipc_stream &o) {
              o.put(uint32_t(SST_VFS_WRITE)).put(f).put(uint64_t{0x10000}).put(uint64_t(Encf_data_max - 199));
            }),
            -1);
  EXPECT_EQ(env.svc.pages(), pages);
  EXPECT_EQ(sst_vfs_size(f), 100);
  // A refused seek before the data leaves the header alone for the next
  // write.
  EXPECT_EQ(sst_vfs_lseek(f, -48, 0), -1);
  EXPECT_EQ(sst_vfs_lseek(f, 0, 0), 0);
  EXPECT_EQ(sst_vfs_write(f, "y", 1), 1);
  sst_vfs_close(f);
  EXPECT_EQ(load("seek.bin"), "y" + std::string(99, 'x'));
}

TEST(SstVfs, HolesAndGrowthReadZerosAndTruncationKeepsTheNonce) {
  Vfs_env env;
  int fd = store("hole.bin", std::string(20, 'a'));
  ASSERT_GE(fd, 0);
  const uint32_t f = uint32_t(fd);
  const std::string header = env.nw.read("hole.bin").substr(0, 48);

  // 10 bytes at 100 of a 20-byte file: 80 enciphered zeros go first.
  auto &peer = env.nw.peer();
  peer.clear();
  EXPECT_EQ(sst_vfs_lseek(f, 100, 0), 100);
  EXPECT_EQ(sst_vfs_write(f, "0123456789", 10), 10);
  std::vector<uint32_t> writes;
  for (const auto &r : peer.requests())
    if (r.command == VFS_CMD_WRITE) writes.push_back(r.arg1);
  EXPECT_EQ(writes, (std::vector<uint32_t>{80, 10}));
  std::string raw_file = env.nw.read("hole.bin");
  ASSERT_EQ(raw_file.size(), 48u + 110u);
  EXPECT_NE(raw_file.substr(48 + 20, 80), std::string(80, '\0')) << "the zeros are enciphered";
  EXPECT_EQ(load("hole.bin"), std::string(20, 'a') + std::string(80, '\0') + "0123456789");

  // Growing: 0, the position stays, zeros read back, in 4096-byte pieces.
  EXPECT_EQ(sst_vfs_lseek(f, 7, 0), 7);
  EXPECT_EQ(sst_vfs_ftruncate(f, 5000), 0);
  EXPECT_EQ(sst_vfs_tell(f), 7);
  EXPECT_EQ(sst_vfs_size(f), 5000);
  std::string grown = load("hole.bin", 6000);
  ASSERT_EQ(grown.size(), 5000u);
  EXPECT_EQ(grown.substr(110), std::string(4890, '\0'));
  // Shrinking cuts the data; the header (and its nonce) stays as it was.
  EXPECT_EQ(sst_vfs_ftruncate(f, 15), 0);
  EXPECT_EQ(sst_vfs_size(f), 15);
  EXPECT_EQ(load("hole.bin"), std::string(15, 'a'));
  EXPECT_EQ(env.nw.read("hole.bin").substr(0, 48), header);
  // Lengths beyond the i32 file range are refused, nothing changes.
  EXPECT_EQ(sst_vfs_ftruncate(f, uint64_t(Encf_data_max) + 1), -1);
  EXPECT_EQ(sst_vfs_ftruncate(f, ~uint64_t{0}), -1);
  EXPECT_EQ(sst_vfs_size(f), 15);
  sst_vfs_close(f);

  // Appending writes at the end whatever the position.
  fd = sst_vfs_open("hole.bin", 0x402, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sst_vfs_lseek(uint32_t(fd), 0, 0), 0);
  EXPECT_EQ(sst_vfs_write(uint32_t(fd), "xyz", 3), 3);
  sst_vfs_close(uint32_t(fd));
  EXPECT_EQ(load("hole.bin"), std::string(15, 'a') + "xyz");
  EXPECT_EQ(env.nw.read("hole.bin").substr(0, 48), header);
}

TEST(SstVfs, ReadsAndWritesOfNothingMapNothing) {
  Vfs_env env;
  int fd = store("zero.bin", "abc");
  ASSERT_GE(fd, 0);
  // An address no page backs: a mapping would fail.
  for (uint32_t op : {SST_VFS_WRITE, SST_VFS_READ})
    EXPECT_EQ(raw(env.a.gate, [&](kern::Ipc_stream &o) { o.put(op).put(uint32_t(fd)).put(uint64_t{16}).put(uint64_t{0}); }), 0)
        << op;
  EXPECT_EQ(raw(env.a.gate, [&](kern::Ipc_stream &o) { o.put(uint32_t(SST_VFS_READ)).put(uint32_t(fd)).put(uint64_t{16}).put(uint64_t{1}); }), -1);
  sst_vfs_close(uint32_t(fd));
}

TEST(SstVfs, OpenFlags) {
  Vfs_env env;
  int fd = store("flags.bin", std::string(100, 'f'));
  sst_vfs_close(uint32_t(fd));
  const std::string header = env.nw.read("flags.bin").substr(0, 48);

  // Truncation at open: 48 bytes left, the nonce kept.
  fd = sst_vfs_open("flags.bin", 0x202, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(env.nw.read("flags.bin"), header);
  EXPECT_EQ(sst_vfs_write(uint32_t(fd), "new", 3), 3);
  sst_vfs_close(uint32_t(fd));
  EXPECT_EQ(load("flags.bin"), "new");

  // Exclusive creation: a missing file is made and opened; an existing one
  // answers -EEXIST and stays as it was, truncation asked or not.
  fd = sst_vfs_open("excl.bin", 0xC2, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sst_vfs_write(uint32_t(fd), "first", 5), 5);
  sst_vfs_close(uint32_t(fd));
  const std::string before = env.nw.read("excl.bin");
  EXPECT_EQ(sst_vfs_open("excl.bin", 0xC2, 0600), -17);
  EXPECT_EQ(sst_vfs_open("excl.bin", 0x2C2, 0600), -17);
  EXPECT_EQ(env.nw.read("excl.bin"), before);
  EXPECT_EQ(load("excl.bin"), "first");

  // A missing file without 0x40: the normal world's error, nothing made.
  EXPECT_EQ(sst_vfs_open("missing.bin", 0x2, 0), -2);
  EXPECT_EQ(sst_vfs_error(), 2);
  EXPECT_FALSE(std::ifstream(env.nw.host("missing.bin")).good());
}

TEST(SstVfs, Directories) {
  Vfs_env env;
  EXPECT_EQ(sst_vfs_mkdir("dir", 0700), 0);
  EXPECT_EQ(sst_vfs_mkdir("dir", 0700), -1);
  EXPECT_EQ(sst_vfs_error(), 17);
  for (const char *p : {"dir/one", "dir/two"}) sst_vfs_close(uint32_t(store(p, p)));
  int64_t h = sst_vfs_opendir("dir");
  ASSERT_GE(h, 0);
  std::vector<uint8_t> entries(8 * SST_VFS_DIRENT_SIZE);
  int n = sst_vfs_readdir(uint64_t(h), 8, entries.data());
  ASSERT_EQ(n, 4);
  std::set<std::string> names;
  for (int i = 0; i < n; ++i) names.insert(reinterpret_cast<const char *>(&entries[size_t(i) * SST_VFS_DIRENT_SIZE + 19]));
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two"}));
  EXPECT_EQ(sst_vfs_readdir(uint64_t(h), 8, entries.data()), 0);
  // Counts of no entries are refused; a count whose 280-byte entries reach
  // past the end of the address space in 64 bits maps nothing.
  for (int32_t count : {0, -1, INT32_MIN}) EXPECT_EQ(sst_vfs_readdir(uint64_t(h), count, entries.data()), -1) << count;
  const uint64_t pages_before = env.svc.pages();
  EXPECT_EQ(raw(env.a.gate, [&](kern::Ipc_stream &o) {
              o.put(uint32_t(SST_VFS_READDIR)).put(uint64_t(h)).put(int32_t(15339870)).put(uint64_t(0xFFFFFFFF00000000));
            }), -1);
  EXPECT_EQ(env.svc.pages(), pages_before) << "no page asked for";
  EXPECT_EQ(sst_vfs_closedir(uint64_t(h)), 0);
  EXPECT_EQ(sst_vfs_closedir(uint64_t(h)), -1);

  // Directories hold no header: they cannot be renamed.
  EXPECT_EQ(sst_vfs_rename("dir", "dir2"), -1);
  EXPECT_EQ(sst_vfs_rmdir("dir"), -1);
  EXPECT_EQ(sst_vfs_error(), 39);
  for (const char *p : {"dir/one", "dir/two"}) EXPECT_EQ(sst_vfs_unlink(p), 0);
  EXPECT_EQ(sst_vfs_rmdir("dir"), 0);
}

TEST(SstVfs, MessagesShorterThanTheirOperationAndUnknownDescriptors) {
  Vfs_env env;
  const kern::Cap_idx g = env.a.gate;
  struct Case {
    uint32_t op;
    int words;
  } shorts[] = {{SST_VFS_CLOSE, 0},     {SST_VFS_WRITE, 2}, {SST_VFS_READ, 2},    {SST_VFS_LSEEK, 2},
                {SST_VFS_FTRUNCATE, 1}, {SST_VFS_READDIR, 3}, {SST_VFS_CLOSEDIR, 1}};
  for (const Case &c : shorts)
    EXPECT_EQ(raw(g, [&](kern::Ipc_stream &o) { o.put(c.op).put(uint32_t(3)).put(uint64_t{1}).put(uint64_t{1}).put(uint64_t{1}); }, c.words),
              kern::Short_reply)
        << c.op;
  // A string whose length passes the message's end; a second one missing.
  EXPECT_EQ(raw(g, [&](kern::Ipc_stream &o) { o.put(uint32_t(SST_VFS_UNLINK)).put(uint64_t{200}).put(uint64_t{0}); }),
            kern::Short_reply);
  EXPECT_EQ(raw(g, [&](kern::Ipc_stream &o) { o.put(uint32_t(SST_VFS_RENAME)).put_string("a", 2); }), kern::Short_reply);
  // Descriptors the client did not open.
  for (uint32_t op : {SST_VFS_CLOSE, SST_VFS_SIZE, SST_VFS_TELL, SST_VFS_EOF, SST_VFS_FERROR, SST_VFS_WRITE,
                      SST_VFS_READ, SST_VFS_LSEEK, SST_VFS_FTRUNCATE})
    EXPECT_EQ(raw(g, [&](kern::Ipc_stream &o) { o.put(op).put(uint32_t(3)).put(uint64_t{1}).put(uint64_t{1}); }), -1) << op;
}

TEST(SstVfs, BytesBesideTheClientsBufferStayUnchanged) {
  Vfs_env env;
  const std::string text(8192, 'q');
  sst_vfs_close(uint32_t(store("edge.bin", text)));
  // A buffer from byte 100 of its first page to byte 100 of its last.
  alignas(4096) static uint8_t pages[3 * 4096];
  memset(pages, 0x5A, sizeof(pages));
  uint8_t *buf = pages + 100;
  auto outside_intact = [&] {
    for (size_t i = 0; i < sizeof(pages); ++i)
      if ((i < 100 || i >= 100 + text.size()) && pages[i] != 0x5A) return false;
    return true;
  };
  int fd = sst_vfs_open("edge.bin", 0x2, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sst_vfs_read(uint32_t(fd), buf, text.size()), int64_t(text.size()));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), text.size()), text);
  EXPECT_TRUE(outside_intact());
  // The write enciphers the mapped buffer in place (libwYsst writes from a
  // buffer of its own for that reason): only the buffer's bytes change.
  EXPECT_EQ(sst_vfs_lseek(uint32_t(fd), 0, 0), 0);
  EXPECT_EQ(raw(env.a.gate, [&](kern::Ipc_stream &o) {
              o.put(uint32_t(SST_VFS_WRITE)).put(uint32_t(fd)).put(addr_of(buf)).put(uint64_t(text.size()));
            }),
            int64_t(text.size()));
  EXPECT_TRUE(outside_intact());
  EXPECT_NE(std::string(reinterpret_cast<char *>(buf), text.size()), text);
  sst_vfs_close(uint32_t(fd));
  EXPECT_EQ(load("edge.bin", 9000), text);
}

TEST(SstVfs, UnregistrationClosesTheClientsFiles) {
  Vfs_env env;
  const size_t before = env.nw.agent().open_files();
  for (const char *p : {"u1", "u2", "u3"}) ASSERT_GE(store(p, "x"), 0);
  EXPECT_EQ(env.nw.agent().open_files(), before + 3);
  ASSERT_EQ(sst_unregister_client(env.a.uuid, SST_KIND_VFS), 0);
  EXPECT_EQ(env.nw.agent().open_files(), before);
  // Registered again, the client starts with an empty table and reads its
  // files as before.
  env.a.gate = kern::cap_alloc();
  ASSERT_EQ(env.a.register_as(env.svc), 0);
  env.a.use();
  EXPECT_EQ(sst_vfs_close(3), -1);
  EXPECT_EQ(load("u2"), "x");
}

}  // namespace
