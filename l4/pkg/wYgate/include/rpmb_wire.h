// The RPMB request that the TEE hands to the normal world's agent with
// VFS_CMD_RPMB_COMMAND, and the authenticated 512-byte data frame of the
// RPMB partition (the eMMC standard's layout) inside it.
//
// rpmb_req (little-endian u16 words):
//   +0  command: RPMB_CMD_DATA_REQUEST or RPMB_CMD_GET_DEV_INFO
//   +2  device id, always 0
//   +4  frames expected back (authenticated data read), else 0
//   +6  request frames (RPMB_CMD_DATA_REQUEST only)
// The response holds the response frames, or for RPMB_CMD_GET_DEV_INFO the
// 19-byte rpmb_dev_info.
//
// rpmb_frame (multi-byte fields big-endian):
//   +0 196 stuff  +196 32 key/MAC  +228 256 data  +484 16 nonce
//   +500 u32 write counter  +504 u16 address  +506 u16 block count
//   +508 u16 result  +510 u16 request/response type
// MAC: HMAC-SHA-256 under the key over bytes 228..511 of every frame of a
// request or response in order, carried in the last frame.
#ifndef RPMB_WIRE_H
#define RPMB_WIRE_H

#include <stddef.h>
#include <stdint.h>

#define RPMB_CMD_DATA_REQUEST 0u
#define RPMB_CMD_GET_DEV_INFO 1u

#define RPMB_FRAME_SIZE 512u
#define RPMB_KEY_SIZE 32u
#define RPMB_DATA_SIZE 256u
#define RPMB_NONCE_SIZE 16u
#define RPMB_MAC_FROM 228u  // first byte of a frame the MAC covers
#define RPMB_MAC_LEN (RPMB_FRAME_SIZE - RPMB_MAC_FROM)

// Request types; a response carries the request type << 8.
#define RPMB_MSG_TYPE_REQ_AUTH_KEY_PROGRAM 0x0001u
#define RPMB_MSG_TYPE_REQ_WRITE_COUNTER_VAL_READ 0x0002u
#define RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE 0x0003u
#define RPMB_MSG_TYPE_REQ_AUTH_DATA_READ 0x0004u
#define RPMB_MSG_TYPE_RESP_SHIFT 8u

// Result codes (low 6 bits of the result's second byte; bit 7 of that byte
// marks an expired write counter).
#define RPMB_RESULT_OK 0x00u
#define RPMB_RESULT_GENERAL_FAILURE 0x01u
#define RPMB_RESULT_AUTH_FAILURE 0x02u
#define RPMB_RESULT_COUNTER_FAILURE 0x03u
#define RPMB_RESULT_ADDRESS_FAILURE 0x04u
#define RPMB_RESULT_WRITE_FAILURE 0x05u
#define RPMB_RESULT_READ_FAILURE 0x06u
#define RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED 0x07u
#define RPMB_RESULT_MASK 0x3Fu
#define RPMB_RESULT_WR_CNT_EXPIRED 0x80u

// Units of rpmb_dev_info.rpmb_size_mult.
#define RPMB_SIZE_UNIT (128u * 1024u)

typedef struct rpmb_frame {
  uint8_t stuff[196];
  uint8_t key_mac[RPMB_KEY_SIZE];
  uint8_t data[RPMB_DATA_SIZE];
  uint8_t nonce[RPMB_NONCE_SIZE];
  uint8_t write_counter[4];
  uint8_t address[2];
  uint8_t block_count[2];
  uint8_t result[2];
  uint8_t msg_type[2];
} rpmb_frame;

typedef struct rpmb_req {
  uint16_t cmd;
  uint16_t dev_id;
  uint16_t block_count;
  // request frames follow
} rpmb_req;

typedef struct rpmb_dev_info {
  uint8_t cid[16];
  uint8_t rpmb_size_mult;
  uint8_t rel_wr_sec_c;
  uint8_t ret_code;  // 0 success
} rpmb_dev_info;

#define RPMB_REQ_HEADER_SIZE 6u
#define RPMB_DEV_INFO_SIZE 19u

#ifdef __cplusplus
#define RPMB_ASSERT(c) static_assert(c, #c)
#else
#define RPMB_ASSERT(c) _Static_assert(c, #c)
#endif
RPMB_ASSERT(sizeof(rpmb_frame) == RPMB_FRAME_SIZE);
RPMB_ASSERT(offsetof(rpmb_frame, key_mac) == 196);
RPMB_ASSERT(offsetof(rpmb_frame, data) == RPMB_MAC_FROM);
RPMB_ASSERT(offsetof(rpmb_frame, nonce) == 484);
RPMB_ASSERT(offsetof(rpmb_frame, write_counter) == 500);
RPMB_ASSERT(offsetof(rpmb_frame, address) == 504);
RPMB_ASSERT(offsetof(rpmb_frame, block_count) == 506);
RPMB_ASSERT(offsetof(rpmb_frame, result) == 508);
RPMB_ASSERT(offsetof(rpmb_frame, msg_type) == 510);
RPMB_ASSERT(sizeof(rpmb_req) == RPMB_REQ_HEADER_SIZE);
RPMB_ASSERT(offsetof(rpmb_req, block_count) == 4);
RPMB_ASSERT(sizeof(rpmb_dev_info) == RPMB_DEV_INFO_SIZE);
RPMB_ASSERT(offsetof(rpmb_dev_info, ret_code) == 18);
#undef RPMB_ASSERT

// Big-endian fields of a frame.
static inline uint16_t rpmb_be16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline uint32_t rpmb_be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void rpmb_put_be16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
static inline void rpmb_put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
// The result code of a frame (low 6 bits of its second byte).
static inline unsigned rpmb_result_code(const rpmb_frame *f) {
  return f->result[1] & RPMB_RESULT_MASK;
}

#endif
