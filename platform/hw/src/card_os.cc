// The card operating system of the eSE model: command APDUs in short and
// extended length, logical channels, SELECT by AID and the applets.
#include "card_os.h"

#include <cstring>

#include "card_sw.h"

namespace hw {

const Ese_card::Bytes Ese_card::Card_manager_aid = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
const Ese_card::Bytes Ese_card::Aid_prefix = {0xF0, 0x57, 0x59};  // "\xF0WY"
const Ese_card::Bytes Ese_card::Echo_aid = {0xF0, 0x57, 0x59, 0x45, 0x43, 0x48, 0x4F};    // "...ECHO"
const Ese_card::Bytes Ese_card::Select_aid = {0xF0, 0x57, 0x59, 0x53, 0x45, 0x4C, 0x52};  // "...SELR"
const Ese_card::Bytes Ese_card::Secure_aid = {0xF0, 0x53, 0x43, 0x50, 0x58, 0x30, 0x31};  // "\xF0SCPX01"

namespace {

using Bytes = Card_os::Bytes;

constexpr uint8_t Ins_manage_channel = 0x70;
constexpr uint8_t Ins_select = 0xA4;

bool starts_with(const Bytes &aid, const uint8_t *p, size_t n) {
  return n <= aid.size() && (n == 0 || memcmp(aid.data(), p, n) == 0);
}

}  // namespace

Card_os::Card_os() {
  select_fci_ = fci(Select);
  reset();
}

const Bytes &Card_os::aid(int applet) {
  switch (applet) {
    case Echo: return Ese_card::Echo_aid;
    case Select: return Ese_card::Select_aid;
    case Secure: return Ese_card::Secure_aid;
    default: return Ese_card::Card_manager_aid;
  }
}

// FCI template: 6F L 84 L AID.
Bytes Card_os::fci(int applet) const {
  if (applet == Select && !select_fci_.empty()) return select_fci_;
  const Bytes &a = aid(applet);
  Bytes f{0x6F, uint8_t(a.size() + 2), 0x84, uint8_t(a.size())};
  f.insert(f.end(), a.begin(), a.end());
  return f;
}

// TS 3B, T0 8A (TD1 follows, 10 historical bytes), TD1 80 (TD2 follows),
// TD2 01 (T=1), "WY-ESE-SPI", TCK (XOR of T0 to the last historical byte).
Bytes Card_os::atr() {
  Bytes a{0x3B, 0x8A, 0x80, 0x01, 'W', 'Y', '-', 'E', 'S', 'E', '-', 'S', 'P', 'I'};
  uint8_t tck = 0;
  for (size_t i = 1; i < a.size(); ++i) tck ^= a[i];
  a.push_back(tck);
  return a;
}

void Card_os::reset() {
  for (unsigned c = 0; c < Ese_card::Channels; ++c) {
    open_[c] = c == 0;
    selected_[c] = c == 0 ? Manager : None;
  }
  secure_.end_all();
  manager_.reset();
}

unsigned Card_os::open_channels() const {
  unsigned n = 0;
  for (unsigned c = 1; c < Ese_card::Channels; ++c) n += open_[c];
  return n;
}

Bytes Card_os::process(const Bytes &apdu) {
  Bytes rsp;
  unsigned ch = 0;
  // (1) The header and the command's length fields: short or extended.
  Command c{};
  bool ok = apdu.size() >= 4;
  if (ok) {
    c.cla = apdu[0];
    c.ins = apdu[1];
    c.p1 = apdu[2];
    c.p2 = apdu[3];
    size_t n = apdu.size();
    if (n > 5 && apdu[4] == 0) {  // extended: 00 Lc1 Lc2 data [Le1 Le2], or 00 Le1 Le2
      size_t lc = n == 7 ? 0 : (size_t(apdu[5]) << 8) | apdu[6];
      ok = n == 7 || (lc != 0 && (n == 7 + lc || n == 9 + lc));
      c.lc = lc;
      c.data = apdu.data() + 7;
      c.extended = true;
    } else if (n > 5) {  // short: Lc data [Le]
      c.lc = apdu[4];
      ok = n == 5 + c.lc || n == 6 + c.lc;
      c.data = apdu.data() + 5;
    }
  }
  // (2) The channel the class byte names.
  if (ok) ch = (c.cla & 0x40) ? 4 + (c.cla & 0x0F) : (c.cla & 0x03);
  if (!ok) rsp = sw::only(sw::Wrong_length);
  else if (c.cla == 0xFF) rsp = sw::only(sw::Cla_not_supported);
  else if (ch >= Ese_card::Channels || !open_[ch]) rsp = sw::only(sw::Channel_not_supported);
  else if (sw_apdus_) {
    --sw_apdus_;
    rsp = sw::only(sw_);
  } else {
    rsp = dispatch(ch, c);
  }
  log_.push_back({ch, apdu, rsp});
  return rsp;
}

Bytes Card_os::dispatch(unsigned ch, const Command &c) {
  if (c.ins == Ins_manage_channel) return manage_channel(ch, c);
  if (c.ins == Ins_select) return select(ch, c);
  switch (selected_[ch]) {
    case Echo:
      return sw::with(Bytes(c.data, c.data + c.lc), sw::Ok);
    case Select:
      if (c.ins != Ese_card::Ins_set_select_response) return sw::only(sw::Ins_not_supported);
      if (c.lc > Ese_card::Max_select_response) return sw::only(sw::Wrong_length);
      select_fci_.assign(c.data, c.data + c.lc);
      return sw::only(sw::Ok);
    case Secure:
      return secure_.process(ch, c.cla, c.ins, c.p1, c.p2, c.data, c.lc, c.extended);
    case Manager:
      return manager_.process(ch, c.cla, c.ins, c.p1, c.p2, c.data, c.lc);
    default:
      return sw::only(sw::Ins_not_supported);
  }
}

// MANAGE CHANNEL: P1 00 opens (P2 00: the card picks the channel, answered
// in one byte), P1 80 closes channel P2.
Bytes Card_os::manage_channel(unsigned ch, const Command &c) {
  if (c.p1 == 0x00) {
    for (unsigned n = 1; n < Ese_card::Channels; ++n) {
      if (open_[n] || (c.p2 != 0 && c.p2 != n)) continue;
      open_[n] = true;
      selected_[n] = Manager;
      return sw::with(c.p2 ? Bytes{} : Bytes{uint8_t(n)}, sw::Ok);
    }
    return sw::only(sw::No_channel_left);
  }
  if (c.p1 == 0x80) {
    unsigned n = c.p2 ? c.p2 : ch;
    if (n == 0 || n >= Ese_card::Channels) return sw::only(sw::Wrong_p1p2);
    if (!open_[n]) return sw::only(sw::Channel_not_supported);
    open_[n] = false;
    selected_[n] = None;
    secure_.end_session(n);
    return sw::only(sw::Ok);
  }
  return sw::only(sw::Wrong_p1p2);
}

// SELECT by DF name: P2 bits 1-2: 00 first or only occurrence, 10 next.
// The data is the AID or the beginning of one; none selects the card
// manager.
Bytes Card_os::select(unsigned ch, const Command &c) {
  if (c.p1 != 0x04) return sw::only(sw::Wrong_p1p2);
  if (c.lc > 16) return sw::only(sw::Wrong_length);
  bool next = (c.p2 & 0x03) == 0x02;
  int from = next ? selected_[ch] + 1 : 0;
  for (int a = from < 0 ? 0 : from; a < Count; ++a) {
    if (!starts_with(aid(a), c.data, c.lc)) continue;
    selected_[ch] = a;
    secure_.end_session(ch);
    return sw::with(fci(a), sw::Ok);
  }
  return sw::only(sw::File_not_found);
}

}  // namespace hw
