// libwYsst: the way into the storage server for everything that is not the
// storage server itself. Every function is one IPC call on a gate that the
// library finds by name in the calling program's capability table at every
// call; the library keeps no state.
//
// Registration (the TA loader for every TA it launches, the security
// manager for itself) writes its failures as lines to the standard output.
#pragma once

#include <cstdint>

#include "tee_uuid.h"

// Storage client kinds.
constexpr uint64_t SST_KIND_RPMB = 0;  // found by the client as "sst_rpmb"
constexpr uint64_t SST_KIND_VFS = 1;   // found by the client as "sst_vfs"

extern "C" {

// Registers `uuid` as a storage client of `kind` on "sst_register", sending
// the client's service gate `service_cap` (read and write rights); the
// per-client gate arrives in `rcv_slot`. Returns 0; -1 when "sst_register"
// is missing, -2 when `rcv_slot` is invalid, -3 when `service_cap` is
// invalid, the call fails or the server answers a negative label.
int sst_register_client(TEE_UUID uuid, uint64_t kind, uint64_t rpmb_size, uint64_t service_cap,
                        uint64_t rcv_slot);

// Ends the registration of `uuid` for `kind`. Returns 0; -1 when
// "sst_register" is missing, -3 when the call fails or is answered with a
// negative label.
int sst_unregister_client(TEE_UUID uuid, uint64_t kind);

// --- queries on "sst_inf" ----------------------------------------------------------
//
// Each returns 0; -1 for invalid arguments ("invalid parameters"); -2 when
// "sst_inf" is missing; -3 when the call fails or the server answers an
// error (-13 while the device's boot parameters are not valid). The texts
// go as lines to the standard output.

// The product serial number: min(its length, *len) bytes; *len = bytes copied.
int wy_pf_info_get_psn(void *buf, uint32_t *len);
// The unique id (hardware id, then the PSN; 54 bytes): min(54, *len mod
// 65536) bytes; *len = bytes copied.
int sst_query_unique_id(void *buf, uint64_t *len);
int sst_query_chip_id(uint32_t *id);
// The root-of-trust information: len must be 128.
int sst_query_rotinfo(void *buf, uint64_t len);
// Device parameter record `index` (0 to 4) in the first 32 bytes of a
// 502-byte answer: min(502, len) bytes; len must be at least 32.
int sst_query_teedev(uint32_t index, void *buf, uint64_t len);
// Record 4, 32 bytes.
int wy_pf_get_dev_para(void *buf);

// The device information record: u32 9, the chip id, the id length n (at
// most 28) and n bytes of the unique id, each whole group of four bytes
// reversed (a last group of one to three bytes as it is).
typedef struct wy_pf_deviceinfo {
  uint32_t tag;  // 9
  uint32_t chip_id;
  uint32_t id_len;
  uint8_t id[28];
} wy_pf_deviceinfo;
// *out: a record from malloc, freed by the caller. 0 or -1.
int wy_pf_info_get_deviceinfo(wy_pf_deviceinfo **out);

// --- encrypted files on "sst_vfs" ---------------------------------------------------
//
// Each call is one IPC on the caller's own file-client gate "sst_vfs"
// (sst_vfs_write one per chunk of at most SST_VFS_WRITE_CHUNK bytes); the
// result is the server's answer. The server reaches the caller's buffers
// through the caller's service gate, so that gate's thread must be free
// while the caller waits.
//
// Failures: -1 for a null pointer and when "sst_vfs" is missing;
// SST_ERR_MESSAGE_SIZE, nothing sent, when the arguments do not fit one
// message (a path of more than SST_VFS_PATH_MSG_MAX characters for unlink,
// exist, rmdir and opendir; somewhat fewer for open, mkdir and rename);
// -2000 minus the kernel's error code when the IPC fails; -1001 for a reply
// that does not fit the message registers; otherwise the server's negative
// answer. Errors are logged.
//
// Paths are relative to the storage directory "/data/vendor/pqs/" (at most
// 238 characters, no ".." component; "ta" is not a client's); open flags
// are those of the normal world (0x2 read-write, 0x40 create, 0x80
// exclusive, 0x200 truncate, 0x400 append). Sizes and positions count the
// file's data, without its header.
#define SST_ERR_MESSAGE_SIZE (-1002)
#define SST_VFS_PATH_MSG_MAX 487
#define SST_VFS_WRITE_CHUNK 32768u
#define SST_VFS_DIRENT_SIZE 280u

// A descriptor, or negative (an open refused by the normal world answers
// minus its errno, e.g. -2 for a missing file, -17 for an exclusive create
// of an existing one).
int sst_vfs_open(const char *path, int32_t flags, int32_t mode);
int sst_vfs_close(uint32_t fd);
// The data size, the data position.
int64_t sst_vfs_size(uint32_t fd);
int64_t sst_vfs_tell(uint32_t fd);
// 1 at or beyond the end, else 0.
int sst_vfs_eof(uint32_t fd);
// Writes len bytes from buf, copied chunk by chunk into a bounce buffer of
// SST_VFS_WRITE_CHUNK bytes (the server enciphers the chunk in place): the
// total, or -1 when a chunk was not written whole (the chunks before it
// stay written). A length of 0 sends nothing.
int64_t sst_vfs_write(uint32_t fd, const void *buf, uint64_t len);
// Reads at most len bytes into buf: the count read.
int64_t sst_vfs_read(uint32_t fd, void *buf, uint64_t len);
// whence 0 from the data's start, 1 from the position, 2 from the end: the
// new data position.
int64_t sst_vfs_lseek(uint32_t fd, int64_t offset, int32_t whence);
int sst_vfs_ftruncate(uint32_t fd, uint64_t len);
int sst_vfs_ferror(uint32_t fd);
int sst_vfs_rename(const char *old_path, const char *new_path);
int sst_vfs_unlink(const char *path);
// 1 when the file can be opened for reading, else 0.
int sst_vfs_exist(const char *path);
int sst_vfs_mkdir(const char *path, int32_t mode);
int sst_vfs_rmdir(const char *path);
// A directory handle, or negative.
int64_t sst_vfs_opendir(const char *path);
// Fills up to count entries of SST_VFS_DIRENT_SIZE bytes at buf: the
// number filled.
int sst_vfs_readdir(uint64_t dir, int32_t count, void *buf);
int sst_vfs_closedir(uint64_t dir);
// The normal world's last error number.
int sst_vfs_error(void);

// --- TA image crypto on "sst_vfs", RPMB on "sst_rpmb" ------------------------------
//
// Each is one call (sst_rpmb_write_blocks one per chunk) on the caller's
// per-client gate, found by name at every call. Results: the server's
// answer (0 or a positive value on success, a negative one on failure; the
// TEE codes of the RPMB operations, such as 0xFFFF300F for a range outside
// the region, as their 32-bit pattern); -1 for a null pointer (or a name
// length of 0) and when the gate is missing; -1002 for a message that
// does not fit 504 bytes (not sent); -2000 minus the kernel's code for a
// failed IPC; -1001 for a reply that cannot be one. Failures are logged.

// Appends len bytes at buf to the installed image `name` (32 hex digits
// and ".ta", name_len 35), enciphered in place; flag 0 starts a new image.
int sst_crypto_encrypt(uint32_t flag, void *buf, uint64_t len, const char *name, uint32_t name_len);
// Removes the storage encryption of a whole stored image in buf, in place;
// name: the 32 hex digits (name_len 32). The security manager's only.
int sst_crypto_decrypt(void *buf, uint64_t len, const char *name, uint32_t name_len);
int sst_crypto_del(const char *name, uint32_t name_len);

// Programs the device's RPMB key when it is not programmed yet.
int sst_rpmb_config_key(void);
// *status: 0 programmed (also on virtual RPMB), 1 not programmed, 2
// authentication failure, 0xFFFFFFFF another failure.
int sst_rpmb_get_key_status(uint32_t *status);
int sst_rpmb_get_block_size(uint32_t *size);
int sst_rpmb_get_block_count(uint32_t *count);
int sst_rpmb_clear_data(void);
// Blocks of the caller's region from start_block; len need not be a
// multiple of the block size. The read fills buf directly.
int sst_rpmb_read_blocks(uint32_t start_block, void *buf, uint64_t len);
// Writes through a bounce buffer of eight blocks, one call per chunk (the
// start block advancing by 8); stops at the first answer other than 0 and
// returns it.
int sst_rpmb_write_blocks(uint32_t start_block, const void *buf, uint64_t len);

// A 32-byte key derived for the caller's file client alone: min(32, *len
// mod 65536) bytes into buf; *len is not changed.
int sst_query_derived_key(void *buf, uint64_t *len);

}  // extern "C"
