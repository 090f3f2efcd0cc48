/*
 * Emulates an RPMB storage device on top of a host file. open() loads or creates the file,
 * command() checks the request header, and data_request() handles the frames: it verifies a write,
 * builds the response, applies a pending fault and signs the result. The key, write counter and
 * geometry live in memory and are written to the file header when the key or counter changes.
 * lock_ serialises commands with the accessors and the fault controls.
 */
#include "nw/rpmb_device.h"

#include <fcntl.h>
#include <mbedtls/md.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "nw/log.h"
#include "rpmb_wire.h"

namespace nw {

namespace {

// The state file: a 4096-byte header, then the blocks.
//   +0 "WYRPMB01"  +8 u8 size_mult  +9 u8 rel_wr  +10 u8 key programmed
//   +16 cid[16]  +32 key[32]  +64 u32 write counter (host order)
constexpr char File_magic[8] = {'W', 'Y', 'R', 'P', 'M', 'B', '0', '1'};
// Block i is stored at Header_size + i * RPMB_DATA_SIZE, so changing this value moves the data of
// existing files.
constexpr off_t Header_size = 4096;
constexpr uint32_t Counter_max = 0xFFFFFFFF;

// Read and written as raw bytes, so the field order and padding are the file format. The
// assertions below catch a shift of the later fields.
struct File_header {
  char magic[8];
  uint8_t size_mult, rel_wr, key_set, pad[5];
  uint8_t cid[16];
  uint8_t key[32];
  uint32_t counter;
};
static_assert(offsetof(File_header, cid) == 16);
static_assert(offsetof(File_header, key) == 32);
static_assert(offsetof(File_header, counter) == 64);

// The request header is little-endian, while the fields inside the frames are big-endian.
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

// HMAC-SHA-256 over bytes 228..511 of `n` frames.
void frames_mac(const std::array<uint8_t, 32> &key, const rpmb_frame *f, size_t n, uint8_t out[32]) {
  // The frames are hashed as one stream. out may be the key_mac of the last frame: that field lies
  // before the hashed range, and it is written only after hashing ends.
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  mbedtls_md_setup(&ctx, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  mbedtls_md_hmac_starts(&ctx, key.data(), key.size());
  for (size_t i = 0; i < n; ++i)
    mbedtls_md_hmac_update(&ctx, reinterpret_cast<const uint8_t *>(&f[i]) + RPMB_MAC_FROM,
                           RPMB_MAC_LEN);
  mbedtls_md_hmac_finish(&ctx, out);
  mbedtls_md_free(&ctx);
}

// Continues after a partial write and retries when a signal interrupts it. False means that some
// of the range may already be written.
bool full_pwrite(int fd, const void *buf, size_t len, off_t off) {
  const auto *p = static_cast<const uint8_t *>(buf);
  while (len) {
    ssize_t w = ::pwrite(fd, p, len, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    len -= size_t(w);
    off += w;
  }
  return true;
}

// The end of the file counts as failure, which is how open() notices a new, empty file.
bool full_pread(int fd, void *buf, size_t len, off_t off) {
  auto *p = static_cast<uint8_t *>(buf);
  while (len) {
    ssize_t r = ::pread(fd, p, len, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= size_t(r);
    off += r;
  }
  return true;
}

}  // namespace

std::unique_ptr<Rpmb_device> Rpmb_device::open(const std::string &file, const Rpmb_geometry &g) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log("rpmb: cannot open %s: %s\n", file.c_str(), strerror(errno));
    return nullptr;
  }
  // From here on the object owns fd, so the early returns below close it through the destructor.
  std::unique_ptr<Rpmb_device> d(new Rpmb_device);
  d->fd_ = fd;
  d->file_ = file;
  d->geom_ = g;

  File_header h{};
  // A valid header wins over g, including the cid. A file that is short, has another magic or an
  // impossible size is made anew below and loses its contents.
  if (full_pread(fd, &h, sizeof(h), 0) && memcmp(h.magic, File_magic, 8) == 0 &&
      h.size_mult >= 1 && h.size_mult <= 128) {
    // A device that exists keeps what it is.
    d->geom_.size_mult = h.size_mult;
    d->geom_.rel_wr_sec_c = h.rel_wr;
    memcpy(d->geom_.cid.data(), h.cid, 16);
    d->key_set_ = h.key_set != 0;
    memcpy(d->key_.data(), h.key, 32);
    d->counter_ = h.counter;
    return d;
  }
  if (g.size_mult < 1 || g.size_mult > 128) {
    log("rpmb: size multiplier %u out of 1..128\n", g.size_mult);
    return nullptr;
  }
  off_t size = Header_size + off_t(g.size_mult) * RPMB_SIZE_UNIT;
  // Cutting to zero first discards old data; growing again makes every block read as zeros.
  if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, size) != 0 || !d->persist_header()) {
    log("rpmb: cannot make %s: %s\n", file.c_str(), strerror(errno));
    return nullptr;
  }
  return d;
}

Rpmb_device::~Rpmb_device() {
  if (fd_ >= 0) ::close(fd_);
}

// Callers hold lock_, except open(), whose object is not shared yet. Success means the header has
// been synced, along with block data written to the same file before it.
bool Rpmb_device::persist_header() {
  File_header h{};
  memcpy(h.magic, File_magic, 8);
  h.size_mult = geom_.size_mult;
  h.rel_wr = geom_.rel_wr_sec_c;
  h.key_set = key_set_;
  memcpy(h.cid, geom_.cid.data(), 16);
  memcpy(h.key, key_.data(), 32);
  h.counter = counter_;
  return full_pwrite(fd_, &h, sizeof(h), 0) && ::fdatasync(fd_) == 0;
}

bool Rpmb_device::key_programmed() const {
  std::lock_guard l(lock_);
  return key_set_;
}

// Works once: with a key already set it returns false and changes nothing. A new key starts the
// write counter at 0.
bool Rpmb_device::program_key(const std::array<uint8_t, 32> &key) {
  std::lock_guard l(lock_);
  if (key_set_) return false;
  key_ = key;
  key_set_ = true;
  counter_ = 0;
  return persist_header();
}

uint32_t Rpmb_device::write_counter() const {
  std::lock_guard l(lock_);
  return counter_;
}

uint32_t Rpmb_device::blocks() const {
  std::lock_guard l(lock_);
  return uint32_t(geom_.size_mult) * (RPMB_SIZE_UNIT / RPMB_DATA_SIZE);
}

// One-shot: the next data request uses the fault up, whatever its type. A device-info query leaves
// it pending.
void Rpmb_device::inject(Fault f) {
  std::lock_guard l(lock_);
  fault_ = f;
}

// Counts committed writes only. With 2, two writes succeed and every command after them fails with
// -EIO; 0 cuts at once, and a negative value means no cut.
void Rpmb_device::cut_after_writes(int writes) {
  std::lock_guard l(lock_);
  cut_after_ = writes;
}

int Rpmb_device::command(const uint8_t *req, size_t req_len, uint8_t *resp, size_t resp_len) {
  std::lock_guard l(lock_);
  if (cut_after_ == 0) return -EIO;
  if (req_len < RPMB_REQ_HEADER_SIZE) return -EINVAL;
  uint16_t cmd = le16(req);
  // The number of response frames the caller expects; only a data read uses it.
  uint16_t expect_back = le16(req + 4);

  if (cmd == RPMB_CMD_GET_DEV_INFO) {
    rpmb_dev_info info{};
    memcpy(info.cid, geom_.cid.data(), 16);
    info.rpmb_size_mult = geom_.size_mult;
    info.rel_wr_sec_c = geom_.rel_wr_sec_c;
    info.ret_code = 0;
    // A short buffer gets the first part of the answer, still with a return of 0.
    if (resp_len) memcpy(resp, &info, resp_len < sizeof(info) ? resp_len : sizeof(info));
    return 0;
  }
  if (cmd != RPMB_CMD_DATA_REQUEST) return -EINVAL;
  // Bytes after the last whole frame are ignored, and a request without one whole frame is
  // refused.
  size_t n = (req_len - RPMB_REQ_HEADER_SIZE) / RPMB_FRAME_SIZE;
  if (n == 0) return -EINVAL;
  return data_request(req + RPMB_REQ_HEADER_SIZE, n, expect_back, resp, resp_len);
}

int Rpmb_device::data_request(const uint8_t *raw, size_t n, uint16_t expect_back, uint8_t *resp,
                              size_t resp_len) {
  std::vector<rpmb_frame> in(n);
  memcpy(in.data(), raw, n * RPMB_FRAME_SIZE);
  const rpmb_frame &first = in[0];
  uint16_t type = rpmb_be16(first.msg_type);
  // Computed here rather than through blocks(), which takes the lock_ that command() already
  // holds.
  uint32_t blocks = uint32_t(geom_.size_mult) * (RPMB_SIZE_UNIT / RPMB_DATA_SIZE);

  // Response frames: one, or the frames a read asks for.
  size_t out_n = 1;
  if (type == RPMB_MSG_TYPE_REQ_AUTH_DATA_READ) out_n = expect_back ? expect_back : 1;
  std::vector<rpmb_frame> out(out_n);
  memset(out.data(), 0, out_n * sizeof(rpmb_frame));
  for (rpmb_frame &f : out) rpmb_put_be16(f.msg_type, uint16_t(type << RPMB_MSG_TYPE_RESP_SHIFT));
  unsigned result = RPMB_RESULT_OK;
  // Without a key there is nothing to sign with. The value is taken before the switch, so it
  // reflects the state at the start of the request.
  bool mac = key_set_;
  bool committed = false;

  switch (type) {
    case RPMB_MSG_TYPE_REQ_AUTH_KEY_PROGRAM:
      mac = false;
      if (key_set_ || n != 1) {
        result = RPMB_RESULT_GENERAL_FAILURE;  // a key is programmed once
        break;
      }
      // In this request the key_mac field carries the new key itself, and the response goes out
      // unsigned.
      memcpy(key_.data(), first.key_mac, 32);
      key_set_ = true;
      counter_ = 0;
      if (!persist_header()) result = RPMB_RESULT_WRITE_FAILURE;
      break;

    case RPMB_MSG_TYPE_REQ_WRITE_COUNTER_VAL_READ:
      memcpy(out[0].nonce, first.nonce, RPMB_NONCE_SIZE);
      if (!key_set_) {
        result = RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED;
        break;
      }
      rpmb_put_be32(out[0].write_counter, counter_);
      // The expiry flag is added to the result, so the read still reports OK beside it.
      if (counter_ == Counter_max) result |= RPMB_RESULT_WR_CNT_EXPIRED;
      break;

    case RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE: {
      uint16_t addr = rpmb_be16(first.address);
      uint16_t count = rpmb_be16(first.block_count);
      rpmb_put_be16(out[0].address, addr);
      if (!key_set_) {
        result = RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED;
        break;
      }
      // A refused write reports the current counter; a write that gets past the checks replaces it
      // below with the new one.
      rpmb_put_be32(out[0].write_counter, counter_);
      uint8_t want[32];
      // One MAC covers all frames of the request and is carried in the last one.
      frames_mac(key_, in.data(), n, want);
      bool same_type = true;
      for (const rpmb_frame &f : in) same_type &= rpmb_be16(f.msg_type) == type;
      // The first failing test decides the result, and nothing is written unless all of them pass.
      if (!same_type || count != n || count > geom_.rel_wr_sec_c) {
        result = RPMB_RESULT_GENERAL_FAILURE;
      } else if (memcmp(want, in[n - 1].key_mac, 32) != 0) {
        result = RPMB_RESULT_AUTH_FAILURE;
      } else if (counter_ == Counter_max) {
        result = RPMB_RESULT_WRITE_FAILURE | RPMB_RESULT_WR_CNT_EXPIRED;
      } else if (rpmb_be32(first.write_counter) != counter_) {
        result = RPMB_RESULT_COUNTER_FAILURE;
      } else if (uint32_t(addr) + count > blocks) {
        result = RPMB_RESULT_ADDRESS_FAILURE;
      } else {
        bool ok = true;
        // Data goes first and the counter after it, so the counter on disk does not run ahead of
        // the blocks. The sync in persist_header() then covers both.
        for (size_t i = 0; i < n && ok; ++i)
          ok = full_pwrite(fd_, in[i].data, RPMB_DATA_SIZE,
                           Header_size + off_t(addr + i) * RPMB_DATA_SIZE);
        if (ok) {
          ++counter_;
          ok = persist_header();
        }
        result = ok ? RPMB_RESULT_OK : RPMB_RESULT_WRITE_FAILURE;
        committed = ok;
        // Testing for a positive value keeps a negative one, meaning no cut, as it is.
        if (ok && cut_after_ > 0) --cut_after_;
        rpmb_put_be32(out[0].write_counter, counter_);
      }
      break;
    }

    case RPMB_MSG_TYPE_REQ_AUTH_DATA_READ: {
      uint16_t addr = rpmb_be16(first.address);
      if (!key_set_) {
        result = RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED;
      } else if (n != 1) {
        result = RPMB_RESULT_GENERAL_FAILURE;
      } else if (uint32_t(addr) + out_n > blocks) {
        result = RPMB_RESULT_ADDRESS_FAILURE;
      }
      // A failed read still returns all the frames asked for, with nonce, address and count filled
      // in. After the first read error the remaining blocks are not read and stay zero.
      for (size_t i = 0; i < out_n; ++i) {
        rpmb_frame &f = out[i];
        memcpy(f.nonce, first.nonce, RPMB_NONCE_SIZE);
        rpmb_put_be16(f.address, addr);
        rpmb_put_be16(f.block_count, uint16_t(out_n));
        if (result == RPMB_RESULT_OK &&
            !full_pread(fd_, f.data, RPMB_DATA_SIZE, Header_size + off_t(addr + i) * RPMB_DATA_SIZE))
          result = RPMB_RESULT_READ_FAILURE;
      }
      break;
    }

    default:
      result = RPMB_RESULT_GENERAL_FAILURE;
      mac = false;
      break;
  }

  // Result in every frame; the MAC over the response in the last.
  for (rpmb_frame &f : out) rpmb_put_be16(f.result, uint16_t(result));
  // Taken and cleared together, so a fault affects one response.
  Fault fault = fault_;
  fault_ = Fault::None;
  rpmb_frame &last = out[out_n - 1];
  // These fields are altered before signing, so the response has a valid MAC over a wrong value
  // and only a check of the field itself can notice.
  switch (fault) {
    case Fault::Type: rpmb_put_be16(last.msg_type, uint16_t(rpmb_be16(last.msg_type) + 1)); break;
    case Fault::Address: rpmb_put_be16(last.address, uint16_t(rpmb_be16(last.address) + 1)); break;
    case Fault::Nonce: last.nonce[0] ^= 1; break;
    case Fault::Counter:
      rpmb_put_be32(last.write_counter, rpmb_be32(last.write_counter) + 1);
      break;
    default: break;
  }
  if (mac) frames_mac(key_, out.data(), out_n, last.key_mac);
  // Done after signing, so that here the MAC is what fails.
  if (fault == Fault::Mac) last.key_mac[0] ^= 1;
  // The blocks and the counter are already on disk, yet the caller sees an I/O error, as when a
  // response is lost. A write that was refused still gets its normal response.
  if (fault == Fault::Lost_after_commit && committed) return -EIO;

  size_t bytes = out_n * RPMB_FRAME_SIZE;
  if (resp_len) memcpy(resp, out.data(), bytes < resp_len ? bytes : resp_len);
  return 0;
}

}  // namespace nw
