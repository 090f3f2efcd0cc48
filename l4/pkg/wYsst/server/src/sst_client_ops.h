// Operations of the per-client protocol (sst_client_protocol.h), each run
// by sst_storage_client::dispatch through sst_client_op_table.
#pragma once

#include "sst_storage_client.h"

// 0 to 18: the encrypted file service (sst_vfs.h).
kern::Msg_tag op_vfs_open(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_close(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_size(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_tell(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_eof(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_write(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_read(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_lseek(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_ftruncate(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_ferror(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_rename(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_unlink(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_exist(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_mkdir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_rmdir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_opendir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_readdir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_closedir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_vfs_error(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);

// 19 to 29: TA image crypto, the RPMB operations, the derived key.
kern::Msg_tag op_sst_crypto_encrypt(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
// Reads address, length, then the name; unlike encryption, no flag word comes first. The buffer is
// mapped through callbacks given to the image code.
kern::Msg_tag op_sst_crypto_decrypt(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
kern::Msg_tag op_sst_crypto_del(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
// A file client gets -1 here, unlike operations 23 to 28. A virtual region or an already
// programmed key answers 0 without writing. The programmed flag is set only after a successful
// write, so a call after a failure tries again.
kern::Msg_tag op_sst_rpmb_config_key(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
// A virtual region answers RPMB_KEY_OK without a status query. The status travels in reply word 0
// under label 0; a refusal is a nonzero label.
kern::Msg_tag op_sst_rpmb_get_key_status(sst_storage_client &c, kern::Msg_tag tag,
                                         kern::Ipc_stream &ios);
kern::Msg_tag op_sst_rpmb_get_block_size(sst_storage_client &c, kern::Msg_tag tag,
                                         kern::Ipc_stream &ios);
kern::Msg_tag op_sst_rpmb_get_block_count(sst_storage_client &c, kern::Msg_tag tag,
                                          kern::Ipc_stream &ios);
kern::Msg_tag op_sst_rpmb_clear_data(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
// A length above UINT32_MAX is refused before the range check, so narrowing it to 32 bits for the
// device call loses nothing.
kern::Msg_tag op_sst_rpmb_read_blocks(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
// Shares block_op with the read. The buffer is unmapped whether or not the transfer succeeded, and
// the transfer's TEE code becomes the label.
kern::Msg_tag op_sst_rpmb_write_blocks(sst_storage_client &c, kern::Msg_tag tag,
                                       kern::Ipc_stream &ios);
// Hashes the client key with a label, then passes that digest and the client's UUID to
// sst_derive_key. The reply words are zeroed first, then take a 2-byte length and the key from
// byte 2, so the tail holds no old message data.
kern::Msg_tag op_sst_query_derived_key(sst_storage_client &c, kern::Msg_tag tag,
                                       kern::Ipc_stream &ios);
