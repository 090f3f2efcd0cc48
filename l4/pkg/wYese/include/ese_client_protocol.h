// "ese_client": the per-TA protocol of the eSE server, as the server
// answers it and the secure element library in each TA writes it.
//
// Request: protocol label 0; a stream of values, each at the next offset
// aligned to its size (kern/stream.h): the u64 opcode at 0, then the
// operation's arguments. Reply: label 0 or an error label; for every
// operation but 18, 20 and 21 a stream that starts with the i32 result of
// the inner secure-element manager at 0, followed on success by the
// outputs. A message or a reply carries at most 504 bytes: arguments
// missing from a short message read as 0, outputs that do not fit are not
// sent.
//
//  op  arguments (byte offset)                        outputs on success (byte offset)
//   0  -                                              u64 service 8
//   1  u64 service 8                                  -
//   2  u64 service 8, u32 room 16                     u32 n 4, n u64 reader handles from 8
//   3  u64 reader 8                                   u32 property bits 4
//   4  u64 reader 8, u64 length 16                    u64 length 8, the name from 16
//   5  u64 reader 8                                   u64 session 8 (a failure: the result as label)
//   6  u64 reader 8                                   - (label 0 always)
//   7  u64 reader 8                                   - (label 0 always)
//   8  u64 session 8, u64 length 16                   u64 length 8, the ATR from 16
//   9  u64 session 8                                  - (label 0 always; the result says it)
//  10  u64 session 8                                  - (label 0 always)
//  11  u64 session 8                                  -
//  12  u64 session 8, u64 logical 16, u64 AID         u64 channel 8 (a failure: the result as label)
//      length L 24, L AID bytes from 32
//  13  u64 channel 8                                  -
//  14  u64 channel 8                                  -
//  15  u64 channel 8, u64 length 16, u64 address 24   u64 length 8, and one memory item: the
//      of the caller's 4 KiB receive window           select-response page, read-only, at that address
//  16  u64 channel 8, u64 length 16                   u64 length 8, the channel id from 16
//  17  u64 channel 8, u64 command length 16,          u64 response length 8; the response in the
//      u64 ds_id 24, u64 response room 32             dataspace from its start
//  18  -                                              no stream, label 0
//  19  u64 command length 8, u64 ds_id 16,            as 17
//      u64 response room 24
//  20  - (a receive slot for one capability)          no result word: u64 ds_id 0, and the 64 KiB
//                                                     dataspace as a capability item
//  21  u64 ds_id 8                                    no stream, label 0
//
// Failures: the inner result in the stream and label -38 (ops 5 and 12:
// the result as label, a negative 32-bit value); an argument out of bounds
// (below) 0xFFFF0006 and -38; opcodes from 22 -38 without a stream; a
// request label other than 0 -39; a caller whose gate belongs to no
// registered TA -2, and an op 20 that cannot make the dataspace -12, both
// without a stream.
#pragma once

#include <cstddef>
#include <cstdint>

enum Ese_client_op : uint64_t {
  SEServiceOpen = 0,
  SEServiceClose = 1,
  SEServiceGetReaders = 2,
  SEReaderGetProperties = 3,
  SEReaderGetName = 4,
  SEReaderOpenSession = 5,
  SEReaderCloseSessions = 6,
  SEReaderJcopReset = 7,
  SESessionGetATR = 8,
  SESessionIsClosed = 9,
  SESessionClose = 10,
  SESessionCloseChannels = 11,
  SESessionOpenChannel = 12,
  SEChannelClose = 13,
  SEChannelSelectNext = 14,
  SEChannelGetSelectResponse = 15,
  SEChannelGetCurretChanelId = 16,
  SEChannelTransmit = 17,
  SEChannelGetResponseLength = 18,
  SEDirectTransmit = 19,
  __OPTT_SE_DATASPACE_OPEN = 20,
  __OPTT_SE_DATESPACE_CLOSE = 21,
  Ese_client_ops = 22,
};

namespace Ese_proto {

constexpr size_t Msg_max = 504;            // bytes of a request or a reply
constexpr uint64_t Ds_size = 0x10000;      // a transfer dataspace: one APDU each way
constexpr uint64_t Page_size = 4096;       // the select-response page
constexpr unsigned Page_order = 12;

// Bounds the server applies before it sizes anything from a request.
constexpr uint32_t Max_readers = (Msg_max - 8) / 8;   // 62 handles fit a reply after n
constexpr uint64_t Max_bytes_out = Msg_max - 16;      // 488: name, ATR and channel id
constexpr uint64_t Max_aid = 16;
constexpr uint64_t Max_apdu = Ds_size;                // command and response
constexpr uint64_t Max_select_response = Page_size;
constexpr unsigned Max_ds_per_client = 8;

constexpr uint32_t Err_bad_params = 0xFFFF0006;
constexpr uint32_t Err_no_memory = 0xFFFF000C;

static_assert(Max_readers == 62);
static_assert(Max_bytes_out == 488);

}  // namespace Ese_proto
