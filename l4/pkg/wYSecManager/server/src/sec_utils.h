// The security manager's small utilities: its RPMB region through the
// storage client library, normal-world files through the gateway client's
// file API, ROM files through stdio on "rom/...", digests through the
// crypto provider, dataspaces through the memory allocator and the region
// manager, and hexadecimal text. Every function returns a plain integer
// code (0 success) and logs its own failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kern/types.h"

// --- RPMB (the security manager's RPMB client, "sst_rpmb") ----------------------

// Key states of get_rpmb_status; any other state, and a failed call, is
// Rpmb_key_unknown.
constexpr int RPMB_KEY_OK = 0;
constexpr int RPMB_KEY_NOT_PROGRAMMED = 1;
constexpr int RPMB_KEY_AUTH_FAILURE = 2;
constexpr int Rpmb_key_unknown = 9999;

int get_rpmb_status();
// `bytes` from block `start` of the region (a whole number of blocks is the
// caller's business). -1 for a null buffer or zero length; else the storage
// server's result.
int read_rpmb_blocks(uint32_t start, void *buf, uint64_t bytes);
int write_rpmb_blocks(uint32_t start, const void *buf, uint64_t bytes);
// The value, or the negative error of the call.
int64_t get_rpmb_block_size();
int64_t get_rpmb_block_count();

// --- normal-world files (flags and modes go to the agent unchanged) --------------

// The largest normal-world file read_vfs_file_ds reads into memory: the size
// the normal world reports is checked against it before anything is
// allocated (a build setting, WY_SECMGR_VFS_FILE_MAX).
#ifndef WY_SECMGR_VFS_FILE_MAX
#define WY_SECMGR_VFS_FILE_MAX (32u << 20)
#endif
constexpr uint64_t Sec_vfs_file_max = WY_SECMGR_VFS_FILE_MAX;

// Open flags the security manager uses (the agent's Linux encoding).
constexpr int Sec_vfs_read_only = 0;
constexpr int Sec_vfs_read_write = 2;
constexpr int Sec_vfs_create_write = 65;  // O_CREAT | O_WRONLY
constexpr uint32_t Sec_vfs_file_mode = 0660;
constexpr int Sec_vfs_dir_mode = 0777;

// 0; 1 bad arguments; 3 open failed; 8 short write (write) / 7 short read.
int write_vfs_file(const char *path, const void *data, uint32_t len);
int read_vfs_file(const char *path, void *buf, uint32_t len);
// 0; 1 for a null or empty path (nothing is sent); 5 when unlink failed.
int delete_vfs_file(const char *path);
bool is_vfs_file_exist(const char *path);

// A normal-world file held open (the agent's descriptor), closed when it
// goes. An existence check can hand over the file it opened, so that the
// read that follows it is served by the same descriptor: one open and one
// close less through the normal world, and the file read is the one that
// was found.
class Vfs_file {
 public:
  Vfs_file() = default;
  ~Vfs_file() { close(); }
  Vfs_file(Vfs_file &&o) noexcept { *this = std::move(o); }
  Vfs_file &operator=(Vfs_file &&o) noexcept;
  Vfs_file(const Vfs_file &) = delete;
  Vfs_file &operator=(const Vfs_file &) = delete;
  // The descriptor leaves this object, which no longer closes it.
  int release();
  // Opens `path` with `flags`; ok() tells whether it is open.
  bool open(const char *path, int flags, uint32_t mode);
  void close();
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Whether this is `path`, opened read-only by an existence check.
  bool is(const char *path) const;

 private:
  int fd_ = -1;
  int flags_ = 0;
  char path_[128] = {};
};

// As is_vfs_file_exist; a file that exists stays open in *kept (when given).
bool is_vfs_file_exist(const char *path, Vfs_file *kept);
// Closes the file on a thread of the security manager's own, so that the
// caller goes on without waiting for the normal world's answer (which only
// is logged); at once when that thread cannot be started.
void close_vfs_file_later(Vfs_file &&f);
// Returns once every file handed to close_vfs_file_later is closed (for a
// caller about to take the normal world away, as tests do).
void wait_vfs_closes();
// The size; -1 for a null or empty path; -2 when it cannot be opened.
int64_t get_vfs_file_size(const char *path);
// 0 when the directory is there or made; 1 bad path; 6 failure.
int create_vfs_dir(const char *path);
// The whole file in a new dataspace that replaces the one in `slot` (the
// old one is freed first). 0; 1 bad path ("invalid parameters", nothing
// sent for an empty one); 3 open failed; -1 otherwise, also for a size
// above Sec_vfs_file_max (refused before anything is allocated); on -1
// after the allocation the slot is freed and invalid. A dataspace is made
// of whole pages: on 0, *file_size (when given) is the file's own size.
// The size is the normal world's answer to a seek to the end (then back to
// the start). `opened`, when it holds `path` (from is_vfs_file_exist), is
// read instead of a new open, and stays open in *opened for the caller.
int read_vfs_file_ds(const char *path, kern::Cap_idx &slot, uint64_t *file_size = nullptr,
                     Vfs_file *opened = nullptr);
// One ioctl on the file opened read-write: its non-negative result; 1 bad
// path; 3 open failed; 4 a negative ioctl result.
int vfs_ioctl(const char *path, int command, void *arg);

// --- ROM files (stdio on "rom/...", "r" mode) --------------------------------------

// The size; -1 bad path; -2 open failed.
int64_t get_rom_file_size(const char *path);
// The first `len` bytes: 0; 1 bad arguments; 3 open failed; 7 short read.
int read_rom_file(const char *path, void *buf, uint64_t len);
// The whole file in a new dataspace in `slot` (as read_vfs_file_ds): 0; 1;
// 3; -1 for a bad size, an allocation, attach or short read failure.
int read_rom_file_ds(const char *path, kern::Cap_idx &slot);

// --- digest -------------------------------------------------------------------------

// Algorithms 1 to 6: the provider's digests 0x1000 (MD5, 16 bytes) to 0x1005;
// 4 is SHA-256 (32 bytes).
constexpr uint32_t Sec_digest_md5 = 1;
constexpr uint32_t Sec_digest_sha256 = 4;
// The data is fed to the provider in updates of this size (the last one
// holds the rest).
constexpr uint32_t Sec_digest_chunk = 1024;

// *out_len: the room at out on entry, the digest's length on return; a
// digest longer than the room is refused (-1) and nothing is written. 0; -1
// bad arguments; -3 unknown algorithm; -4 the provider could not be opened
// or started; -5 an update or the final step failed.
int wy_digest(uint32_t algorithm, const void *data, uint32_t len, void *out, uint32_t *out_len);
// The digest's length for an algorithm, 0 for an unknown one.
uint32_t wy_digest_size(uint32_t algorithm);

// --- memory ---------------------------------------------------------------------

// A new slot holding a new dataspace of `size` bytes; Cap_invalid on failure.
kern::Cap_idx allocate_memory(int64_t size);
// The whole dataspace attached read-write at an address the region manager
// picks; null on failure.
void *attach_memory(kern::Cap_idx ds);
// Detaches a region attached by attach_memory (0, or the region manager's
// error).
int detach_memory(void *addr);
// Returns a valid slot to the capability allocator, unmapping it here and
// from every task it was mapped to.
void free_capability(kern::Cap_idx slot);

// Overwrites memory that held key material with zeros; the compiler may not
// drop the stores.
void sec_wipe(void *p, size_t n);

// A value that holds key material, wiped when it goes.
template <typename T>
struct Sec_secret {
  T value{};
  Sec_secret() = default;
  ~Sec_secret() { sec_wipe(&value, sizeof(value)); }
  Sec_secret(const Sec_secret &) = delete;
  Sec_secret &operator=(const Sec_secret &) = delete;
};

// Owns one attachment and detaches it when replaced or destroyed.
class Sec_region_holder {
 public:
  Sec_region_holder() = default;
  ~Sec_region_holder() { reset(); }
  Sec_region_holder(const Sec_region_holder &) = delete;
  Sec_region_holder &operator=(const Sec_region_holder &) = delete;

  void reset(void *addr = nullptr);
  void *get() const { return addr_; }

 private:
  void *addr_ = nullptr;
};

// Attaches the whole dataspace read-write into `holder`: 0 with *addr and
// *size; -1 for an invalid capability; else the region manager's error.
int attach_dataspace(kern::Cap_idx ds, void **addr, uint64_t *size, Sec_region_holder &holder);

// --- strings ---------------------------------------------------------------------

bool str_is_empty(const char *s);
bool str_equal(const char *a, const char *b);
// The value 0 to 15 of a hexadecimal digit (also in *out when given), or -1.
int char_to_ascii(char c, uint8_t *out);
// Pairs of digits to bytes (an odd last digit is the high nibble of a last
// byte); *out_len is the room on entry and the byte count on return. -1 at
// the first invalid digit or when the bytes do not fit.
int hex_to_bytes(const char *text, uint8_t *out, uint32_t *out_len);
// `len` digits to len / 2 bytes, an invalid digit counting as 0: the byte
// count, or -1 for an odd length or a null argument.
int hex_to_bytes_unchecked(uint8_t *out, const char *text, uint32_t len);
// Two upper-case digits per byte and a NUL (out holds 2 * len + 1): the
// number of digits, or -1 for a null argument.
int bytes_to_hex(char *out, const uint8_t *data, uint32_t len);
// "mem len %x", then 16 bytes a line on standard output. Nothing in the
// system calls it: it would print whatever it is given.
void hex_dump(const void *data, uint32_t len);
