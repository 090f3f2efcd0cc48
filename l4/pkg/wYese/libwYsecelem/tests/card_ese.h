// The TA's "ese_client" in front of a card, for the tests of libsecelem's
// secure channel, card library and TEE SE API: a scripted eSE server (this
// process's "ese_client" while it lives) that answers service, reader and
// session operations itself, numbers channels as the eSE does (the basic
// channel 0; logical ones opened at the card with MANAGE CHANNEL, their AID
// selected there), and hands every transmit to the card with its channel's
// number in the class byte. Answers queued by the test take the place of
// the card's for the next transmits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "scripted_ese.h"

namespace setest {

using Bytes = std::vector<uint8_t>;

class Card_ese {
 public:
  using Card = std::function<Bytes(const Bytes &apdu)>;
  static constexpr uint64_t Service = 0x5E, Reader = 0x1EAD, Session = 0x5E55;

  explicit Card_ese(Card card);
  ~Card_ese();
  Card_ese(const Card_ese &) = delete;
  Card_ese &operator=(const Card_ese &) = delete;

  // The next transmits are answered with these, in order.
  void queue(const Bytes &response);
  // The next transmit fails at the eSE server with this result.
  void fail_next_transmit(uint32_t result);
  // The transmits so far, as they went to the card.
  std::vector<Bytes> sent();
  void clear_sent();
  // Property bits of the reader and the readers present.
  void set_reader_bits(uint32_t bits);
  void set_readers(uint32_t count);
  Scripted_ese &server() { return srv_; }

 private:
  Answer answer(const Words &req, uint8_t *ds);
  Answer transmit(const Words &req, uint8_t *ds);
  Answer open_channel(const Words &req);

  Card card_;
  std::mutex lock_;  // guards everything below
  std::deque<Bytes> queued_;
  uint32_t fail_next_ = 0;
  std::vector<Bytes> sent_;
  std::map<uint64_t, unsigned> channels_;  // handle -> channel number
  uint64_t next_handle_ = 0xC400;
  uint32_t reader_bits_ = 1;
  uint32_t readers_ = 1;
  // Kept for the process: its serving thread may still look at it after
  // the fixture; the fixture's responder is taken off it when it goes.
  Scripted_ese &srv_ = kern::test::kept<Scripted_ese>();
};

}  // namespace setest
