// libese_spi_p73: the master's side of T=1 (hw/t1.h) over one SPI device.
#include <cstring>
#include <vector>

#include "hw/t1.h"
#include "kern/kip.h"
#include "p73_device.h"

namespace p73 {

namespace {

namespace t1 = hw::t1;
using Bytes = std::vector<uint8_t>;

// Between polls for a block that is not ready yet (system time).
constexpr uint64_t Poll_us = 100;

struct Block {
  uint8_t pcb = 0;
  Bytes inf;
};

// A block, a block with a bad LRC or framing, a failed SPI transfer, none
// in time.
enum class Rx { Ok, Bad, Spi, Timeout };

Bytes make_block(uint8_t pcb, const uint8_t *inf, size_t n) {
  if (n > t1::Max_inf) n = t1::Max_inf;
  Bytes b(t1::Prologue + n + 1);
  b[0] = t1::Nad_master;
  b[1] = pcb;
  b[2] = uint8_t(n);
  if (n) memcpy(b.data() + t1::Prologue, inf, n);
  b[t1::Prologue + n] = t1::lrc(b.data(), t1::Prologue + n);
  return b;
}

class Link {
 public:
  explicit Link(spi_device *dev) : dev_(dev) {}

  int transceive(const uint8_t *cmd, size_t len, Bytes &answer);
  int reset(Bytes &atr);

 private:
  int run_apdu(const uint8_t *cmd, size_t len, Bytes &answer);
  bool resynch();
  bool exchange(const Bytes &out, Block &in, unsigned wait_mult = 1);
  bool send(const Bytes &out);
  Rx read_block(Block &in, uint64_t wait_ms);

  spi_device *dev_;
};

bool Link::send(const Bytes &out) {
  Bytes rx(out.size());
  return spi_transfer(dev_, out.data(), rx.data(), out.size());
}

// Clocks in the card's next block, as soon as the card has one ready. Each
// read is as long as the largest block: a shorter one is followed by idle
// bytes, so one transfer takes any block.
Rx Link::read_block(Block &in, uint64_t wait_ms) {
  uint8_t idle[t1::Max_block];
  memset(idle, t1::Idle_master, sizeof(idle));
  uint64_t end = kern::now_us() + wait_ms * 1000;
  uint8_t b[t1::Max_block];
  for (;;) {
    if (!spi_transfer(dev_, idle, b, sizeof(b))) return Rx::Spi;
    if (b[0] == t1::Nad_card) break;
    if (b[0] != t1::Idle_card) return Rx::Bad;
    if (kern::now_us() >= end) return Rx::Timeout;
    kern::sleep_us(Poll_us);
  }
  size_t len = b[2];
  if (len > t1::Max_inf) return Rx::Bad;
  if (t1::lrc(b, t1::Prologue + len) != b[t1::Prologue + len]) return Rx::Bad;
  in.pcb = b[1];
  in.inf.assign(b + t1::Prologue, b + t1::Prologue + len);
  return Rx::Ok;
}

// (1) Sends a block, (2) waits for the card's answer: a block with a bad
// LRC is asked for again (R-block, LRC error), a block that does not come
// in time makes us send ours again; after P73_MAX_RETRIES of either the
// exchange fails.
bool Link::exchange(const Bytes &out, Block &in, unsigned wait_mult) {
  send(out);
  for (unsigned attempt = 0;; ++attempt) {
    Rx r = read_block(in, t1::Bwt_ms * wait_mult);
    if (r == Rx::Ok) return true;
    if (attempt >= P73_MAX_RETRIES) return false;
    if (r == Rx::Bad || r == Rx::Spi) {
      // The card's block was lost on its way: ask for it again.
      if (r == Rx::Bad) ++dev_->stats.lrc_errors;
      send(make_block(t1::r_pcb(dev_->card_ns, t1::Pcb::R_err_lrc), nullptr, 0));
    } else {
      ++dev_->stats.timeouts;
      send(out);
    }
  }
}

bool Link::resynch() {
  Bytes req = make_block(t1::s_pcb(t1::S_type::Resynch, false), nullptr, 0);
  for (unsigned i = 0; i < P73_MAX_RESYNCH; ++i) {
    ++dev_->stats.resynch;
    send(req);
    Block in;
    if (read_block(in, t1::Bwt_ms) == Rx::Ok && in.pcb == t1::s_pcb(t1::S_type::Resynch, true)) {
      dev_->ns = dev_->card_ns = 0;
      return true;
    }
    ++dev_->stats.timeouts;
  }
  return false;
}

int Link::run_apdu(const uint8_t *cmd, size_t len, Bytes &answer) {
  answer.clear();
  // (1) The command, chained in blocks of the card's information field
  // size; each but the last is acknowledged by an R-block naming our next
  // sequence number.
  Block in;
  for (size_t off = 0;;) {
    size_t n = len - off > t1::Max_inf ? t1::Max_inf : len - off;
    bool more = off + n < len;
    Bytes out = make_block(t1::i_pcb(dev_->ns, more), cmd + off, n);
    for (unsigned tries = 0;; ++tries) {
      if (!exchange(out, in)) return P73_ERR_LINK;
      // The card asks for this block again: it did not take it.
      bool again = t1::is_r(in.pcb) && (((in.pcb & t1::Pcb::R_nr) ? 1u : 0u) == dev_->ns);
      if (!again) break;
      if (tries >= P73_MAX_RETRIES) return P73_ERR_LINK;
    }
    dev_->ns ^= 1;
    off += n;
    if (!more) break;
    if (!t1::is_r(in.pcb)) return P73_ERR_LINK;
  }
  // (2) The answer: I-blocks, chained; the card may first ask for more time.
  for (;;) {
    if (in.pcb == t1::s_pcb(t1::S_type::Wtx, false)) {
      unsigned mult = in.inf.empty() || in.inf[0] == 0 ? 1 : in.inf[0];
      ++dev_->stats.wtx;
      if (!exchange(make_block(t1::s_pcb(t1::S_type::Wtx, true), in.inf.data(), in.inf.size()), in,
                    mult))
        return P73_ERR_LINK;
      continue;
    }
    if (!t1::is_i(in.pcb)) return P73_ERR_LINK;
    unsigned ns = (in.pcb & t1::Pcb::I_ns) ? 1 : 0;
    if (ns != dev_->card_ns) return P73_ERR_LINK;
    dev_->card_ns ^= 1;
    if (answer.size() + in.inf.size() > P73_MAX_APDU + 2) return P73_ERR_OVERFLOW;
    answer.insert(answer.end(), in.inf.begin(), in.inf.end());
    if (!(in.pcb & t1::Pcb::I_more)) return P73_OK;
    // (3) Acknowledge the chained block, asking for the next one.
    if (!exchange(make_block(t1::r_pcb(dev_->card_ns, 0), nullptr, 0), in)) return P73_ERR_LINK;
  }
}

int Link::transceive(const uint8_t *cmd, size_t len, Bytes &answer) {
  int r = run_apdu(cmd, len, answer);
  if (r != P73_ERR_LINK || !resynch()) return r;
  // Once more on a fresh link.
  return run_apdu(cmd, len, answer);
}

int Link::reset(Bytes &atr) {
  Block in;
  Bytes req = make_block(t1::s_pcb(t1::S_type::Reset, false), nullptr, 0);
  if (!exchange(req, in) || in.pcb != t1::s_pcb(t1::S_type::Reset, true)) {
    if (!resynch() || !exchange(req, in) || in.pcb != t1::s_pcb(t1::S_type::Reset, true))
      return P73_ERR_LINK;
  }
  dev_->ns = dev_->card_ns = 0;
  atr = in.inf;
  return P73_OK;
}

}  // namespace

}  // namespace p73

extern "C" int p73_t1_reset(spi_device *dev, uint8_t *atr, size_t cap, size_t *len) {
  if (!dev || !atr || !len) return P73_ERR_PARAM;
  std::vector<uint8_t> a;
  int r = p73::Link(dev).reset(a);
  if (r != P73_OK) return r;
  *len = a.size();
  if (a.size() > cap) return P73_ERR_OVERFLOW;
  memcpy(atr, a.data(), a.size());
  return P73_OK;
}

extern "C" int p73_t1_transceive(spi_device *dev, const uint8_t *cmd, size_t len, uint8_t *rsp,
                                 size_t cap, size_t *rsp_len) {
  if (!dev || !cmd || !rsp || !rsp_len || len == 0 || len > P73_MAX_APDU) return P73_ERR_PARAM;
  std::vector<uint8_t> a;
  int r = p73::Link(dev).transceive(cmd, len, a);
  if (r != P73_OK) return r;
  *rsp_len = a.size();
  if (a.size() > cap) return P73_ERR_OVERFLOW;
  memcpy(rsp, a.data(), a.size());
  return P73_OK;
}
