// The scripted "ese_client" in front of a card (card_ese.h).
#include "card_ese.h"

#include <algorithm>

#include "kern/boot.h"

namespace setest {

namespace {

// Serves each request under one lock, so the test's thread and the serving thread do not see
// half-made changes. Opening a channel records a handle with its channel number; a transmit looks
// the handle up, puts the number in the class byte, logs the command and answers from the queue or
// the card. The class mask clears bits 0x43 first: 0x84 on channel 1 becomes 0x85.
uint8_t with_channel(uint8_t cla, unsigned n) { return uint8_t((cla & 0xBC) | (n & 0x03)); }

}  // namespace

Card_ese::Card_ese(Card card) : card_(std::move(card)) {
  // Set before the name is published, so a client that finds the server also finds its responder.
  srv_.respond(with_ds([this](const Words &req, uint8_t *ds) { return answer(req, ds); }));
  // This process's "ese_client" while the fixture lives.
  kern::test::set_name("ese_client", srv_.gate());
}

Card_ese::~Card_ese() {
  // The name goes first, so new lookups miss the server; then the responder, which holds this
  // object's address.
  kern::test::set_name("ese_client", Cap_invalid);
  srv_.respond(nullptr);
}

void Card_ese::queue(const Bytes &response) {
  std::lock_guard l(lock_);
  queued_.push_back(response);
}

void Card_ese::fail_next_transmit(uint32_t result) {
  std::lock_guard l(lock_);
  fail_next_ = result;
}

std::vector<Bytes> Card_ese::sent() {
  std::lock_guard l(lock_);
  return sent_;
}

void Card_ese::clear_sent() {
  std::lock_guard l(lock_);
  sent_.clear();
}

void Card_ese::set_reader_bits(uint32_t bits) {
  std::lock_guard l(lock_);
  reader_bits_ = bits;
}

void Card_ese::set_readers(uint32_t count) {
  std::lock_guard l(lock_);
  readers_ = count;
}

Answer Card_ese::answer(const Words &req, uint8_t *ds) {
  std::lock_guard l(lock_);
  switch (req[0]) {
    case SEServiceOpen:
      return {0, {0, Service}};
    case SEServiceGetReaders: {
      // As many as asked for and present, each its own handle.
      uint32_t n = std::min<uint32_t>(readers_, req.size() > 2 ? uint32_t(req[2]) : 0);
      Words w = {word_of(0, n)};
      for (uint32_t i = 0; i < n; ++i) w.push_back(Reader + i);
      return {0, w};
    }
    case SEReaderGetProperties:
      return {0, {word_of(0, reader_bits_)}};
    case SEReaderOpenSession:
      return {0, {0, Session}};
    case SESessionOpenChannel:
      return open_channel(req);
    case SEChannelClose: {
      // A request without a handle looks up 0, which is not in the map because handles start at
      // 0xC400.
      auto it = channels_.find(req.size() > 1 ? req[1] : 0);
      if (it == channels_.end()) return {-38, {uint32_t(Ese_proto::Err_bad_params)}};
      if (it->second != 0) card_({0x00, 0x70, 0x80, uint8_t(it->second)});
      channels_.erase(it);
      return {0, {0}};
    }
    case SEChannelTransmit:
      return transmit(req, ds);
    default:
      return {0, {0}};
  }
}

Answer Card_ese::open_channel(const Words &req) {
  // {12, session, logical, AID length, AID bytes packed in the words}
  bool logical = req.size() > 2 && req[2];
  uint64_t aid_len = req.size() > 3 ? req[3] : 0;
  // Seven AID bytes need one word after the first four, nine need two. Testing the length against
  // 16 first keeps the sum from overflowing.
  if (aid_len > 16 || req.size() < 4 + (aid_len + 7) / 8) return {-38, {uint32_t(Ese_proto::Err_bad_params)}};
  Bytes aid(static_cast<size_t>(aid_len));
  if (aid_len) memcpy(aid.data(), req.data() + 4, size_t(aid_len));
  unsigned n = 0;
  if (logical) {
    Bytes r = card_({0x00, 0x70, 0x00, 0x00, 0x01});
    if (r.size() != 3 || r[1] != 0x90) return {int64_t(int32_t(0xFFFF000A)), {0xFFFF000A}};
    n = r[0];
  }
  if (!aid.empty()) {
    // 00 A4 04 00 Lc AID 00, on the channel.
    Bytes select(5 + aid.size() + 1, 0x00);
    select[0] = with_channel(0x00, n);
    select[1] = 0xA4;
    select[2] = 0x04;
    select[4] = uint8_t(aid.size());
    std::copy(aid.begin(), aid.end(), select.begin() + 5);
    Bytes r = card_(select);
    if (r.size() < 2 || r[r.size() - 2] != 0x90) return {int64_t(int32_t(0xFFFF0008)), {0xFFFF0008}};
  }
  uint64_t h = next_handle_++;
  channels_[h] = n;
  return {0, {0, h}};
}

Answer Card_ese::transmit(const Words &req, uint8_t *ds) {
  // {17, channel, command length, ds id, response room}
  auto it = channels_.find(req[1]);
  if (it == channels_.end()) return {-38, {uint32_t(Ese_proto::Err_bad_params)}};
  // Used up by one transmit, and returned before the command is logged, so sent() does not show
  // it.
  if (fail_next_) {
    uint32_t r = fail_next_;
    fail_next_ = 0;
    return {-38, {r}};
  }
  // Copied out first, because the response is written to the same dataspace.
  Bytes cmd(ds, ds + req[2]);
  if (!cmd.empty()) cmd[0] = with_channel(cmd[0], it->second);
  sent_.push_back(cmd);
  Bytes rsp;
  // A queued answer keeps the command from the card, though sent() still lists it.
  if (!queued_.empty()) {
    rsp = queued_.front();
    queued_.pop_front();
  } else {
    rsp = card_(cmd);
  }
  size_t n = std::min<size_t>(rsp.size(), size_t(req[4]));
  if (n) memcpy(ds, rsp.data(), n);
  return {0, {0, n}};
}

}  // namespace setest
