// The encrypted file service: operations 0 to 18 of the per-client
// protocol, for file clients ("sst_vfs"). Files live in the normal world
// under SST_VFS_ROOT, each one a storage file of sst_encf.h.
//
// Message layouts: sst_client_protocol.h.
//
// Every operation answers -1 for a client that is not a file client, -1001
// for a message shorter than its words or a string that passes the
// message's end.
//
// Paths: the client's string, taken up to its first NUL, at most
// Sst_vfs_path_max characters, no ".." component, below SST_VFS_ROOT.
// Open, rename (either side), unlink, mkdir and rmdir refuse paths whose
// first component (empty and "." components dropped) is "ta": installed TA
// images and their ".vec" companions are reached only through the image
// operations.
//
// What may change a file: only a client whose key verifies the file's
// header (magic, version, the digest of its name). Open with truncation,
// rename (the source, and a destination that exists) and unlink check it
// first; a file whose header is damaged is therefore nobody's.
#pragma once

#include <cstdint>

#include "kern/stream.h"
#include "sst_storage_client.h"
#include "sst_client_protocol.h"

#define SST_VFS_ROOT "/data/vendor/pqs/"
// The full path is built in 256 bytes: 17 for the root, 238 for the
// client's path, its terminator.
constexpr uint32_t Sst_vfs_path_buffer = 256;
constexpr uint32_t Sst_vfs_path_max = Sst_vfs_path_buffer - (sizeof(SST_VFS_ROOT) - 1) - 1;
static_assert(Sst_vfs_path_max == 238);

// Closes every normal-world file left in c's open-file table and empties
// it (the client is being unregistered).
void sst_vfs_close_files(sst_storage_client &c);

// The client's path `s` checked and placed below Sst_vfs_root in `full`:
// false (logged) for an empty path, one of more than Sst_vfs_path_max
// characters, one with a ".." component and, with `guard_images`, one
// under "ta".
bool sst_vfs_path(const Sst_string &s, bool guard_images, char (&full)[Sst_vfs_path_buffer]);
