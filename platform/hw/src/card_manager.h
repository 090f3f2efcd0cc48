// The card manager of the eSE model, as far as the card library speaks
// to it:
//   GET DATA    (CLA 00 or 80, INS CA) tag 00 66 card recognition data (its
//               secure channel protocol: OID ... 04 03 00), 00 E0 the key
//               information template (three AES keys), 00 C1 the sequence
//               counter (2 bytes), or a data object stored by PUT DATA;
//               another tag 6A88
//   PUT DATA    (80 DA P1 P2 data) stores the data object under P1 P2, which
//               GET DATA then answers (the fixed ones too)
//   GET STATUS  (80 F2 element P2 02 4F 00) the registry's entries of the
//               element, a page at a time: 63 10 while more follow (asked
//               for with P2 01), 90 00 with the last; none: 6A88
//   SET STATUS  (80 F0 element state AID) the life cycle state of an entry
// An entry on the wire: AID length, AID, life cycle state, then the
// privileges (elements 80 and 40), nothing more (20), or the number of
// modules and each module's length and AID (10). Secure messaging is not
// spoken here (6882).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "hw/ese_card.h"

namespace hw {

class Card_manager {
 public:
  using Bytes = std::vector<uint8_t>;

  Card_manager();
  Bytes process(unsigned ch, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data, size_t lc);
  // Entries per GET STATUS answer (at least 1).
  void set_status_page(unsigned entries) { page_ = entries ? entries : 1; }
  void reset();

 private:
  struct Entry {
    uint8_t element;  // 80, 40 or 20 (load files, with their modules for 10)
    Bytes aid;
    uint8_t state;
    uint8_t privileges;
    std::vector<Bytes> modules;
  };
  Bytes get_status(unsigned ch, uint8_t element, uint8_t p2, const uint8_t *data, size_t lc);
  Bytes set_status(uint8_t element, uint8_t state, const uint8_t *data, size_t lc);
  Bytes get_data(uint16_t tag) const;
  static Bytes encode(const Entry &e, uint8_t element);

  std::vector<Entry> registry_;
  std::map<uint16_t, Bytes> objects_;
  unsigned page_;
  // Per channel: the element and entry a GET STATUS goes on from.
  struct Pending {
    bool active = false;
    uint8_t element = 0;
    size_t next = 0;
  } pending_[Ese_card::Channels];
};

}  // namespace hw
