// The block transmission protocol between the SPI masters of the embedded
// secure element and the card: ISO/IEC 7816-3 T=1, carried over SPI, with
// the numbers both ends share.
//
// A block is NAD, PCB, LEN, LEN bytes of information field, then the LRC
// (the XOR of all bytes before it):
//   I-block  PCB 0b0SM00000: N(S) sequence bit S, more-data bit M (chaining)
//   R-block  PCB 0b100N00EE: N(R) the sequence number the sender expects
//            next, EE 0 acknowledgement, 1 LRC error, 2 other error
//   S-block  PCB 0b11Rttttt: R set in a response; type t: 0 RESYNCH, 1 IFS,
//            2 ABORT, 3 WTX (information field: the multiplier of the block
//            waiting time), 5 RESET (ours: the card resets itself and
//            answers its ATR in the information field)
//
// Over SPI: the master writes a whole block in one transfer (the card
// ignores bytes outside a block until it sees the master's NAD). To read,
// the master clocks Idle_master bytes: a card with a block ready answers it
// from the first byte of a transfer (a block may be taken in pieces over
// several transfers; after its end the card answers Idle_card); a card with
// nothing ready answers Idle_card.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw::t1 {

constexpr uint8_t Nad_master = 0x5A;  // blocks from the master
constexpr uint8_t Nad_card = 0xA5;    // blocks from the card
constexpr uint8_t Idle_master = 0xFF;
constexpr uint8_t Idle_card = 0x00;

constexpr size_t Prologue = 3;
constexpr size_t Max_inf = 254;  // IFSC and IFSD: the largest information field
constexpr size_t Max_block = Prologue + Max_inf + 1;

namespace Pcb {
constexpr uint8_t I_ns = 0x40;
constexpr uint8_t I_more = 0x20;
constexpr uint8_t R = 0x80;
constexpr uint8_t R_nr = 0x10;
constexpr uint8_t R_err_lrc = 0x01;
constexpr uint8_t R_err_other = 0x02;
constexpr uint8_t S = 0xC0;
constexpr uint8_t S_response = 0x20;
constexpr uint8_t S_type = 0x1F;
}  // namespace Pcb

namespace S_type {
constexpr uint8_t Resynch = 0;
constexpr uint8_t Ifs = 1;
constexpr uint8_t Abort = 2;
constexpr uint8_t Wtx = 3;
constexpr uint8_t Reset = 5;
}  // namespace S_type

inline bool is_i(uint8_t pcb) { return (pcb & 0x80) == 0; }
inline bool is_r(uint8_t pcb) { return (pcb & 0xC0) == Pcb::R; }
inline bool is_s(uint8_t pcb) { return (pcb & 0xC0) == Pcb::S; }

inline uint8_t i_pcb(unsigned ns, bool more) {
  return uint8_t((ns ? Pcb::I_ns : 0) | (more ? Pcb::I_more : 0));
}
inline uint8_t r_pcb(unsigned nr, uint8_t err) { return uint8_t(Pcb::R | (nr ? Pcb::R_nr : 0) | err); }
inline uint8_t s_pcb(uint8_t type, bool response) {
  return uint8_t(Pcb::S | (response ? Pcb::S_response : 0) | type);
}

inline uint8_t lrc(const uint8_t *p, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= p[i];
  return x;
}

// Block waiting time in milliseconds of system time (the layer's scaled
// clock): how long the master waits for a block after it sent one, unless
// the card asks for more with S(WTX).
constexpr uint64_t Bwt_ms = 300;

}  // namespace hw::t1
