// The embedded secure element as the SPI controller model sees it on chip
// select 0: the card side of the T=1 link (hw/t1.h) and a small card
// operating system behind it: an ATR, the basic channel and three logical
// channels (MANAGE CHANNEL), SELECT by AID with first and next occurrence,
// and simple applets:
//   - the card manager, selected on every channel at reset;
//   - an echo applet: every command's data comes back with 9000, in short
//     and extended length (up to 64 KiB each way);
//   - a select-response applet whose answer to SELECT (its FCI) can be set,
//     up to 5000 bytes, by the test or by the command INS 0x53 (data: the
//     new answer);
//   - the secure applet: the card side of the secure channel's key
//     agreement SCP_X and its secure messaging (src/scp_x_applet.h); it
//     trusts the host key set of the build (se_host_key_public.h) unless
//     told another;
//   - the card manager's GlobalPlatform commands GET DATA, PUT DATA, GET
//     STATUS and SET STATUS (src/card_manager.h).
// The echo and select-response applets' AIDs begin with the same three
// bytes, so a SELECT of that prefix finds the echo applet first and the
// other one as the next occurrence.
//
// Faults for the tests: a mute card, a bad LRC on the next blocks it sends,
// a status word for the next APDUs, a slow card (each APDU's answer waits,
// the card asking for more time with S(WTX) when the wait is longer than
// the block waiting time). Every APDU the card serves is logged.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "hw/spi_device.h"

namespace hw {

class Card_os;

class Ese_card : public Spi_device {
 public:
  using Bytes = std::vector<uint8_t>;

  static const Bytes Echo_aid;
  static const Bytes Select_aid;
  static const Bytes Secure_aid;
  static const Bytes Aid_prefix;       // what both applets' AIDs begin with
  static const Bytes Card_manager_aid;
  static constexpr unsigned Channels = 4;  // the basic channel and three logical ones
  static constexpr size_t Max_select_response = 5000;
  static constexpr uint8_t Ins_set_select_response = 0x53;

  Ese_card();
  ~Ese_card() override;

  void transfer(const uint8_t *tx, uint8_t *rx, size_t len) override;

  Bytes atr() const;

  // --- faults ----------------------------------------------------------------
  void set_mute(bool mute);
  void corrupt_lrc(unsigned blocks);                   // the next `blocks` blocks it sends
  void answer_sw(uint16_t sw, unsigned apdus = 1);     // the next APDUs get only this
  void set_delay_ms(uint64_t ms, unsigned apdus = ~0u);  // system time per answer
  void set_select_response(const Bytes &fci);          // of the select-response applet

  // --- the secure applet and the card manager --------------------------------
  // The host's public point (32-byte X and Y) whose key set the secure
  // applet accepts; a card told another key refuses that host's first
  // wrapped command (6982).
  void set_host_key(const Bytes &x, const Bytes &y);
  // The card's key pair (private scalar) and challenge for every later
  // handshake, for known answers; empty: fresh ones again.
  void set_secure_fixed(const Bytes &private_key, const Bytes &challenge);
  bool secure_session_open(unsigned channel) const;
  // Entries per answer of GET STATUS (63 10 while more follow).
  void set_status_page(unsigned entries);

  // One command APDU straight to the card's operating system, without the
  // link: for fixtures that stand in for the eSE's transport.
  Bytes process_apdu(const Bytes &apdu);

  // --- what happened -----------------------------------------------------------
  struct Apdu {
    unsigned channel;
    Bytes command, response;
  };
  std::vector<Apdu> apdu_log() const;
  struct Link_stats {
    unsigned blocks_in = 0, blocks_out = 0;
    unsigned bad_lrc_in = 0;    // blocks from the master with a bad LRC
    unsigned resent = 0;        // blocks the card sent again
    unsigned resynch = 0, wtx = 0, resets = 0;
  };
  Link_stats link_stats() const;
  // Logical channels open at the card (the basic channel not counted).
  unsigned open_channels() const;

 private:
  void on_byte(uint8_t b);
  void on_block(const Bytes &blk);
  void on_i_block(uint8_t pcb, const Bytes &inf);
  void on_r_block(uint8_t pcb);
  void on_s_block(uint8_t pcb, const Bytes &inf);
  void send_block(uint8_t pcb, const uint8_t *inf, size_t n, uint64_t ready_at = 0);
  void send_next_chunk(uint64_t ready_at);
  void resend_last();

  mutable std::mutex lock_;  // guards every field below
  std::unique_ptr<Card_os> os_;
  bool mute_ = false;
  unsigned corrupt_ = 0;
  uint64_t delay_ms_ = 0;
  unsigned delay_apdus_ = 0;
  // Link state: the block being received, the sequence numbers, the
  // command being chained in, the answer being chained out.
  Bytes rx_block_;
  bool in_block_ = false;
  unsigned master_ns_ = 0;  // N(S) expected in the master's next I-block
  unsigned card_ns_ = 0;    // N(S) of the card's next I-block
  Bytes command_;
  Bytes answer_;
  size_t answer_off_ = 0;
  bool chaining_out_ = false;
  // The answer held back while the card asked for more time.
  bool wtx_pending_ = false;
  uint64_t answer_ready_at_ = 0;
  // Bytes to clock out, and when they may start.
  std::deque<uint8_t> out_;
  uint64_t out_ready_at_ = 0;
  Bytes last_sent_;
  Link_stats stats_;
};

}  // namespace hw
