// The per-client protocol of the storage server (label 70): the gates a
// client finds as "sst_vfs" (file client) and "sst_rpmb" (RPMB client).
// Shared by the server and its client library.
//
// Word 0 holds the u32 operation; arguments follow in the stream layout (a
// u32 at 4, u64 values at 8 and 16, a string as a u64 length and its
// bytes, a u32 after a string at the next 4-byte boundary). The result is
// the reply label; TEE codes travel as positive 0xFFFFxxxx labels.
//
// Operations 0 to 18 ("words": the least number of message words; a
// string's bytes must lie within the message):
//   op  name               request                                words  answer
//   0   SST_VFS_OPEN       path at 8, i32 flags, i32 mode after it  -     descriptor
//   1   SST_VFS_CLOSE      u32 fd at 4                              1     close result
//   2   SST_VFS_SIZE       u32 fd at 4                              1     data size
//   3   SST_VFS_TELL       u32 fd at 4                              1     data position
//   4   SST_VFS_EOF        u32 fd at 4                              1     1 or 0
//   5   SST_VFS_WRITE      u32 fd at 4, u64 address, u64 length     3     bytes written
//   6   SST_VFS_READ       u32 fd at 4, u64 address, u64 length     3     bytes read
//   7   SST_VFS_LSEEK      u32 fd at 4, i64 offset, i32 whence      3     data position
//   8   SST_VFS_FTRUNCATE  u32 fd at 4, u64 length                  2     0 or the result
//   9   SST_VFS_FERROR     u32 fd at 4                              1     the fd's error
//   10  SST_VFS_RENAME     old path at 8, new path at the next 8    -     0 or negative
//   11  SST_VFS_UNLINK     path at 8                                -     result
//   12  SST_VFS_EXIST      path at 8                                -     1 or 0
//   13  SST_VFS_MKDIR      path at 8, i32 mode after it             -     result
//   14  SST_VFS_RMDIR      path at 8                                -     result
//   15  SST_VFS_OPENDIR    path at 8                                -     handle
//   16  SST_VFS_READDIR    u64 handle at 8, i32 count, u64 address  4     entries
//   17  SST_VFS_CLOSEDIR   u64 handle at 8                          2     result
//   18  SST_VFS_ERROR      -                                        1     last errno
//
// Operations 19 to 29:
//   19 SST_CRYPTO_ENCRYPT     u32 flag at 4, u64 address at 8, u64 length at 16,
//                             name string at 24, u32 name length   (file client)
//   20 SST_CRYPTO_DECRYPT     u64 address at 8, u64 length at 16, name string at
//                             24, u32 name length                  (file client)
//   21 SST_CRYPTO_DEL         name string at 8, u32 name length    (file client)
//   22 SST_RPMB_CONFIG_KEY    -                                    (RPMB client)
//   23 SST_RPMB_GET_KEY_STATUS  -   reply: label 0, u32 status in word 0
//   24 SST_RPMB_GET_BLOCK_SIZE  -   reply: label 0, u32 256 in word 0
//   25 SST_RPMB_GET_BLOCK_COUNT -   reply: label 0, u32 count in word 0
//   26 SST_RPMB_CLEAR_DATA      -
//   27 SST_RPMB_READ_BLOCKS   u32 start block at 4, u64 address at 8, u64 length at 16
//   28 SST_RPMB_WRITE_BLOCKS  the same
//   29 SST_QUERY_DERIVED_KEY  -   reply: label 0, u16 32 and the 32 key bytes (file client)
#pragma once

#include <cstdint>

enum Sst_client_opcode : uint32_t {
  SST_VFS_OPEN = 0,
  SST_VFS_CLOSE = 1,
  SST_VFS_SIZE = 2,
  SST_VFS_TELL = 3,
  SST_VFS_EOF = 4,
  SST_VFS_WRITE = 5,
  SST_VFS_READ = 6,
  SST_VFS_LSEEK = 7,
  SST_VFS_FTRUNCATE = 8,
  SST_VFS_FERROR = 9,
  SST_VFS_RENAME = 10,
  SST_VFS_UNLINK = 11,
  SST_VFS_EXIST = 12,
  SST_VFS_MKDIR = 13,
  SST_VFS_RMDIR = 14,
  SST_VFS_OPENDIR = 15,
  SST_VFS_READDIR = 16,
  SST_VFS_CLOSEDIR = 17,
  SST_VFS_ERROR = 18,
  SST_CRYPTO_ENCRYPT = 19,
  SST_CRYPTO_DECRYPT = 20,
  SST_CRYPTO_DEL = 21,
  SST_RPMB_CONFIG_KEY = 22,
  SST_RPMB_GET_KEY_STATUS = 23,
  SST_RPMB_GET_BLOCK_SIZE = 24,
  SST_RPMB_GET_BLOCK_COUNT = 25,
  SST_RPMB_CLEAR_DATA = 26,
  SST_RPMB_READ_BLOCKS = 27,
  SST_RPMB_WRITE_BLOCKS = 28,
  SST_QUERY_DERIVED_KEY = 29,
};

// The reply of SST_QUERY_DERIVED_KEY: u16 length, then the key.
constexpr uint16_t Sst_derived_key_len = 32;
constexpr unsigned Sst_derived_key_words = (2 + Sst_derived_key_len + 7) / 8;

// Open flags in the normal world's (Linux) encoding.
namespace Vfs_flag {
constexpr uint32_t Rdwr = 0x2;
constexpr uint32_t Create = 0x40;
constexpr uint32_t Exclusive = 0x80;
constexpr uint32_t Truncate = 0x200;
constexpr uint32_t Append = 0x400;
constexpr uint32_t Dsync = 0x1000;
}  // namespace Vfs_flag

// Bytes of one directory entry as the normal world's agent delivers it.
constexpr uint64_t Sst_vfs_dirent_size = 280;

