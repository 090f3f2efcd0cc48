// The eSE model's side of the T=1 link (hw/t1.h).
#include "hw/ese_card.h"

#include "card_os.h"
#include "hw/t1.h"
#include "kern/kip.h"

namespace hw {

namespace {

using Bytes = Ese_card::Bytes;

uint64_t now_ms() { return kern::now_us() / 1000; }

}  // namespace

Ese_card::Ese_card() : os_(std::make_unique<Card_os>()) {}
Ese_card::~Ese_card() = default;

Ese_card::Bytes Ese_card::atr() const { return Card_os::atr(); }

void Ese_card::set_mute(bool mute) {
  std::lock_guard l(lock_);
  mute_ = mute;
}

void Ese_card::corrupt_lrc(unsigned blocks) {
  std::lock_guard l(lock_);
  corrupt_ = blocks;
}

void Ese_card::answer_sw(uint16_t sw, unsigned apdus) {
  std::lock_guard l(lock_);
  os_->answer_sw(sw, apdus);
}

void Ese_card::set_delay_ms(uint64_t ms, unsigned apdus) {
  std::lock_guard l(lock_);
  delay_ms_ = ms;
  delay_apdus_ = apdus;
}

void Ese_card::set_select_response(const Bytes &fci) {
  std::lock_guard l(lock_);
  os_->set_select_response(fci);
}

void Ese_card::set_host_key(const Bytes &x, const Bytes &y) {
  std::lock_guard l(lock_);
  os_->secure().set_host_key(x, y);
}

void Ese_card::set_secure_fixed(const Bytes &private_key, const Bytes &challenge) {
  std::lock_guard l(lock_);
  os_->secure().set_fixed(private_key, challenge);
}

bool Ese_card::secure_session_open(unsigned channel) const {
  std::lock_guard l(lock_);
  return os_->secure().session_open(channel);
}

void Ese_card::set_status_page(unsigned entries) {
  std::lock_guard l(lock_);
  os_->manager().set_status_page(entries);
}

Ese_card::Bytes Ese_card::process_apdu(const Bytes &apdu) {
  std::lock_guard l(lock_);
  return os_->process(apdu);
}

std::vector<Ese_card::Apdu> Ese_card::apdu_log() const {
  std::lock_guard l(lock_);
  return os_->log();
}

Ese_card::Link_stats Ese_card::link_stats() const {
  std::lock_guard l(lock_);
  return stats_;
}

unsigned Ese_card::open_channels() const {
  std::lock_guard l(lock_);
  return os_->open_channels();
}

// ---------------------------------------------------------------------------
// The wire: bytes in and out of one transfer
// ---------------------------------------------------------------------------

void Ese_card::transfer(const uint8_t *tx, uint8_t *rx, size_t len) {
  std::lock_guard l(lock_);
  // A block goes out from the first byte of a transfer, once it is ready;
  // the rest of the transfer, and a transfer with nothing ready, is idle.
  uint64_t now = now_ms();
  bool ready = !mute_ && wtx_pending_ && now >= answer_ready_at_;
  if (ready) {
    // (4B) The answer held back during the card's extra time.
    wtx_pending_ = false;
    send_next_chunk(0);
  }
  bool sending = !mute_ && !out_.empty() && now >= out_ready_at_;
  for (size_t i = 0; i < len; ++i) {
    if (sending && !out_.empty()) {
      rx[i] = out_.front();
      out_.pop_front();
    } else {
      rx[i] = t1::Idle_card;
    }
  }
  if (mute_) return;
  for (size_t i = 0; i < len; ++i) on_byte(tx[i]);
}

void Ese_card::on_byte(uint8_t b) {
  if (!in_block_) {
    if (b != t1::Nad_master) return;  // idle bytes between blocks
    in_block_ = true;
    rx_block_.assign(1, b);
    return;
  }
  rx_block_.push_back(b);
  if (rx_block_.size() >= t1::Prologue && rx_block_.size() == t1::Prologue + rx_block_[2] + 1) {
    in_block_ = false;
    on_block(rx_block_);
  }
}

// ---------------------------------------------------------------------------
// Blocks from the master
// ---------------------------------------------------------------------------

void Ese_card::on_block(const Bytes &blk) {
  ++stats_.blocks_in;
  // A new block: what the master did not read is no longer wanted.
  out_.clear();
  if (t1::lrc(blk.data(), blk.size() - 1) != blk.back()) {
    ++stats_.bad_lrc_in;
    uint8_t pcb = t1::r_pcb(master_ns_, t1::Pcb::R_err_lrc);
    send_block(pcb, nullptr, 0);
    return;
  }
  uint8_t pcb = blk[1];
  Bytes inf(blk.begin() + t1::Prologue, blk.end() - 1);
  if (t1::is_i(pcb)) on_i_block(pcb, inf);
  else if (t1::is_r(pcb)) on_r_block(pcb);
  else on_s_block(pcb, inf);
}

void Ese_card::on_i_block(uint8_t pcb, const Bytes &inf) {
  unsigned ns = (pcb & t1::Pcb::I_ns) ? 1 : 0;
  if (ns != master_ns_) {
    // (1A) The master sent its last block again: our answer was lost.
    resend_last();
    return;
  }
  master_ns_ ^= 1;
  command_.insert(command_.end(), inf.begin(), inf.end());
  if (pcb & t1::Pcb::I_more) {
    // (1B) A chained command: acknowledge, asking for the next block.
    send_block(t1::r_pcb(master_ns_, 0), nullptr, 0);
    return;
  }
  // (2) A whole command APDU.
  answer_ = os_->process(command_);
  command_.clear();
  answer_off_ = 0;
  uint64_t ready_at = 0;
  if (delay_apdus_ && delay_ms_) {
    --delay_apdus_;
    ready_at = now_ms() + delay_ms_;
  }
  if (ready_at && delay_ms_ > t1::Bwt_ms) {
    // (3) Longer than the block waiting time: ask for more time first.
    ++stats_.wtx;
    uint8_t mult = uint8_t((delay_ms_ + t1::Bwt_ms - 1) / t1::Bwt_ms + 1);
    send_block(t1::s_pcb(t1::S_type::Wtx, false), &mult, 1);
    wtx_pending_ = true;
    answer_ready_at_ = ready_at;
    return;
  }
  send_next_chunk(ready_at);
}

void Ese_card::send_next_chunk(uint64_t ready_at) {
  size_t n = answer_.size() - answer_off_;
  if (n > t1::Max_inf) n = t1::Max_inf;
  bool more = answer_off_ + n < answer_.size();
  uint8_t pcb = t1::i_pcb(card_ns_, more);
  card_ns_ ^= 1;
  send_block(pcb, answer_.data() + answer_off_, n, ready_at);
  answer_off_ += n;
  chaining_out_ = more;
}

void Ese_card::on_r_block(uint8_t pcb) {
  unsigned nr = (pcb & t1::Pcb::R_nr) ? 1 : 0;
  bool error = (pcb & 0x0F) != 0;
  if (chaining_out_ && !error && nr == card_ns_) {
    // (5) The master took our chained block and asks for the next one.
    send_next_chunk(0);
    return;
  }
  // (6) Anything else asks for our last block again.
  resend_last();
}

void Ese_card::on_s_block(uint8_t pcb, const Bytes &inf) {
  if (pcb & t1::Pcb::S_response) {
    // (4A) The master grants the extra time: the answer follows when ready.
    return;
  }
  uint8_t type = pcb & t1::Pcb::S_type;
  uint8_t rsp = t1::s_pcb(type, true);
  switch (type) {
    case t1::S_type::Resynch:
      ++stats_.resynch;
      master_ns_ = card_ns_ = 0;
      command_.clear();
      answer_.clear();
      chaining_out_ = wtx_pending_ = false;
      send_block(rsp, nullptr, 0);
      return;
    case t1::S_type::Ifs:
    case t1::S_type::Abort:
      command_.clear();
      chaining_out_ = false;
      send_block(rsp, inf.data(), inf.size());
      return;
    case t1::S_type::Reset: {
      ++stats_.resets;
      master_ns_ = card_ns_ = 0;
      command_.clear();
      answer_.clear();
      chaining_out_ = wtx_pending_ = false;
      os_->reset();
      Bytes a = Card_os::atr();
      send_block(rsp, a.data(), a.size());
      return;
    }
    default:
      return;  // not known: no answer, the master's wait runs out
  }
}

void Ese_card::send_block(uint8_t pcb, const uint8_t *inf, size_t n, uint64_t ready_at) {
  Bytes b{t1::Nad_card, pcb, uint8_t(n)};
  if (n) b.insert(b.end(), inf, inf + n);
  b.push_back(t1::lrc(b.data(), b.size()));
  last_sent_ = b;
  ++stats_.blocks_out;
  if (corrupt_) {
    --corrupt_;
    b.back() ^= 0x5A;
  }
  out_.assign(b.begin(), b.end());
  out_ready_at_ = ready_at;
}

void Ese_card::resend_last() {
  if (last_sent_.empty()) return;
  ++stats_.resent;
  Bytes b = last_sent_;
  ++stats_.blocks_out;
  if (corrupt_) {
    --corrupt_;
    b.back() ^= 0x5A;
  }
  out_.assign(b.begin(), b.end());
  out_ready_at_ = 0;
}

}  // namespace hw
