// wygate_vfs_client: a TEE program that uses the normal world's files,
// properties, RPMB device and clock through libwYgate, as the storage
// server does. Started by the road test with "wygate_vfs", "wymap_map_ns"
// and "wygate_reetime" in its table. Exit value 0, or the number of the
// step that failed.
//
//   wygate_vfs_client <path of a file to write and read back> <bytes>
#include <mbedtls/md.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rpmb_wire.h"
#include "wy_gate.h"

namespace {

constexpr uint8_t Key[RPMB_KEY_SIZE] = {'w', 'y', 'g', 'a', 't', 'e', '-', 'r', 'p', 'm', 'b',
                                        '-', 'k', 'e', 'y', '-', '0', '1', '2', '3', '4', '5',
                                        '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
constexpr uint16_t Block = 3;

int fail(int step, const char *what) {
  fprintf(stderr, "wygate_vfs_client: step %d: %s\n", step, what);
  return step;
}

void mac_of(const rpmb_frame &f, uint8_t out[32]) {
  const auto *b = reinterpret_cast<const uint8_t *>(&f);
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), Key, sizeof(Key),
                  b + RPMB_MAC_FROM, RPMB_MAC_LEN, out);
}

// One data request of one frame, one response frame back.
bool exchange(int h, const rpmb_frame &req, uint16_t expect_back, rpmb_frame *resp) {
  std::vector<uint8_t> r(RPMB_REQ_HEADER_SIZE + RPMB_FRAME_SIZE, 0);
  rpmb_req hdr{RPMB_CMD_DATA_REQUEST, 0, expect_back};
  memcpy(r.data(), &hdr, sizeof(hdr));
  memcpy(r.data() + RPMB_REQ_HEADER_SIZE, &req, sizeof(req));
  return wolk_rpmb_command(h, r.data(), uint32_t(r.size()), resp, sizeof(*resp)) == 0;
}

int files(const std::string &path, size_t n) {
  // A write that takes more than one chunk, read back whole.
  std::vector<uint8_t> data(n), back(n);
  for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 31 + 7);
  if (!wolk_vfs_ready()) return fail(1, "the file buffer cannot be mapped");
  std::string dir = path.substr(0, path.rfind('/'));
  wolk_vfs_mkdir(dir.c_str(), 0777);
  int fd = wolk_vfs_open(path.c_str(), 0x42, 0660);
  if (fd < 0) return fail(2, "open");
  if (wolk_vfs_write(fd, data.data(), n) != long(n)) return fail(3, "write");
  if (wolk_vfs_lseek(fd, 0, 0) != 0) return fail(4, "seek");
  if (wolk_vfs_read(fd, back.data(), n) != long(n) || back != data) return fail(5, "read back");
  if (wolk_vfs_size(fd) != int(n)) return fail(6, "size");
  if (wolk_vfs_close(fd) != 0) return fail(7, "close");

  // The directory lists it.
  int64_t d = wolk_vfs_opendir(dir.c_str());
  if (d < 0) return fail(8, "opendir");
  std::vector<uint8_t> entries(16 * WOLK_VFS_DIRENT_SIZE);
  int k = wolk_vfs_readdir(uint64_t(d), 16, entries.data());
  bool seen = false;
  std::string name = path.substr(path.rfind('/') + 1);
  for (int i = 0; i < k; ++i)
    seen |= strncmp(reinterpret_cast<char *>(&entries[size_t(i) * WOLK_VFS_DIRENT_SIZE + 19]),
                    name.c_str(), 255) == 0;
  wolk_vfs_closedir(uint64_t(d));
  if (!seen) return fail(9, "readdir");

  // A property set and read back; a missing file.
  char value[WOLK_VFS_PROP_VALUE_MAX];
  if (wolk_vfs_setprop("gate.test", "yes") != 0) return fail(10, "setprop");
  if (wolk_vfs_getprop("gate.test", value) != 0 || strcmp(value, "yes") != 0) return fail(11, "getprop");
  if (wolk_vfs_open((dir + "/none").c_str(), 0, 0) != -1 || wolk_vfs_errno() != 2)
    return fail(12, "a missing file");
  return 0;
}

int rpmb() {
  int h = wolk_rpmb_open();
  if (h < 0) return fail(20, "rpmb open");

  // Device information.
  uint8_t info_req[RPMB_REQ_HEADER_SIZE] = {RPMB_CMD_GET_DEV_INFO, 0};
  rpmb_dev_info info{};
  info.ret_code = 1;
  if (wolk_rpmb_command(h, info_req, sizeof(info_req), &info, sizeof(info)) != 0 || info.ret_code != 0 ||
      info.rpmb_size_mult == 0)
    return fail(21, "device information");

  // The key, once; then the counter, with the nonce and MAC of the device.
  rpmb_frame req{}, resp{};
  memcpy(req.key_mac, Key, sizeof(Key));
  rpmb_put_be16(req.msg_type, RPMB_MSG_TYPE_REQ_AUTH_KEY_PROGRAM);
  if (!exchange(h, req, 0, &resp) || rpmb_result_code(&resp) != RPMB_RESULT_OK)
    return fail(22, "key programming");
  req = rpmb_frame{};
  for (unsigned i = 0; i < RPMB_NONCE_SIZE; ++i) req.nonce[i] = uint8_t(0x90 + i);
  rpmb_put_be16(req.msg_type, RPMB_MSG_TYPE_REQ_WRITE_COUNTER_VAL_READ);
  if (!exchange(h, req, 0, &resp)) return fail(23, "counter read");
  uint8_t mac[32];
  mac_of(resp, mac);
  if (rpmb_be16(resp.msg_type) != RPMB_MSG_TYPE_REQ_WRITE_COUNTER_VAL_READ << RPMB_MSG_TYPE_RESP_SHIFT ||
      rpmb_result_code(&resp) != RPMB_RESULT_OK || memcmp(resp.nonce, req.nonce, RPMB_NONCE_SIZE) != 0 ||
      memcmp(resp.key_mac, mac, 32) != 0)
    return fail(24, "counter response");
  uint32_t counter = rpmb_be32(resp.write_counter);

  // An authenticated write of one block, and its read.
  req = rpmb_frame{};
  for (unsigned i = 0; i < RPMB_DATA_SIZE; ++i) req.data[i] = uint8_t(i ^ 0x5A);
  rpmb_put_be32(req.write_counter, counter);
  rpmb_put_be16(req.address, Block);
  rpmb_put_be16(req.block_count, 1);
  rpmb_put_be16(req.msg_type, RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE);
  mac_of(req, req.key_mac);
  if (!exchange(h, req, 0, &resp) || rpmb_result_code(&resp) != RPMB_RESULT_OK ||
      rpmb_be32(resp.write_counter) != counter + 1)
    return fail(25, "authenticated write");
  rpmb_frame read{};
  rpmb_put_be16(read.address, Block);
  for (unsigned i = 0; i < RPMB_NONCE_SIZE; ++i) read.nonce[i] = uint8_t(i);
  rpmb_put_be16(read.msg_type, RPMB_MSG_TYPE_REQ_AUTH_DATA_READ);
  if (!exchange(h, read, 1, &resp) || rpmb_result_code(&resp) != RPMB_RESULT_OK)
    return fail(26, "authenticated read");
  mac_of(resp, mac);
  if (memcmp(resp.data, req.data, RPMB_DATA_SIZE) != 0 || memcmp(resp.key_mac, mac, 32) != 0 ||
      memcmp(resp.nonce, read.nonce, RPMB_NONCE_SIZE) != 0)
    return fail(27, "read response");
  if (wolk_rpmb_close(h) != 0) return fail(28, "rpmb close");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return fail(99, "usage: wygate_vfs_client <path> <bytes>");
  int r = files(argv[1], size_t(strtoul(argv[2], nullptr, 0)));
  if (r) return r;
  if ((r = rpmb())) return r;
  uint64_t s = 0, ms = 0;
  if (reetime_system_time(&s, &ms) != 0 || s == 0 || ms >= 1000) return fail(30, "system time");
  return 0;
}
