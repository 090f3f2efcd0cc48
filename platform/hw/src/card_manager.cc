// The card manager's GlobalPlatform commands (card_manager.h).
#include "card_manager.h"

#include <algorithm>

#include "card_sw.h"

namespace hw {

namespace {

using Bytes = Card_manager::Bytes;

constexpr uint8_t Ins_get_data = 0xCA;
constexpr uint8_t Ins_put_data = 0xDA;
constexpr uint8_t Ins_set_status = 0xF0;
constexpr uint8_t Ins_get_status = 0xF2;

// Registry entries carry only the first three; Files_modules appears only in requests, and asks
// for the Files entries with their modules listed.
constexpr uint8_t Isd = 0x80, Apps = 0x40, Files = 0x20, Files_modules = 0x10;

// What one GET STATUS answer holds at most, the status word aside.
constexpr size_t Answer_room = 254;

const Bytes Wy_package = {0xF0, 0x57, 0x59, 0x50, 0x4B, 0x47};  // "\xF0WYPKG"
const Bytes Scpx_package = {0xF0, 0x53, 0x43, 0x50, 0x58};      // "\xF0SCPX"

// 66 { 73 { GP RID OID, 60 card management type and version, 63 card
// identification scheme, 64 secure channel protocol 03 implementation 00 } }
const Bytes Card_recognition = {
    0x66, 0x31, 0x73, 0x2F,                                                    //
    0x06, 0x07, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x01,                      //
    0x60, 0x0C, 0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x02, 0x02, 0x01, 0x01,  //
    0x63, 0x09, 0x06, 0x07, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x03,          //
    0x64, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x04, 0x03, 0x00};

// E0 { C0 04 index version type length } for keys 1-3 of version 1, AES
// (88) of 16 bytes.
const Bytes Key_information = {0xE0, 0x12, 0xC0, 0x04, 0x01, 0x01, 0x88, 0x10, 0xC0, 0x04, 0x02,
                               0x01, 0x88, 0x10, 0xC0, 0x04, 0x03, 0x01, 0x88, 0x10};

const Bytes Sequence_counter = {0x00, 0x2A};

}  // namespace

// Without a page limit an answer holds what fits.
Card_manager::Card_manager() : page_(255) { reset(); }

// The order of this list is the order in which GET STATUS reports entries. The page limit in page_
// survives a reset.
void Card_manager::reset() {
  registry_ = {
      {Isd, Ese_card::Card_manager_aid, 0x0F, 0x9E, {}},
      {Apps, Ese_card::Echo_aid, 0x07, 0x00, {}},
      {Apps, Ese_card::Select_aid, 0x07, 0x00, {}},
      {Apps, Ese_card::Secure_aid, 0x07, 0x00, {}},
      {Files, Wy_package, 0x01, 0x00, {Ese_card::Echo_aid, Ese_card::Select_aid}},
      {Files, Scpx_package, 0x01, 0x00, {Ese_card::Secure_aid}},
  };
  objects_.clear();
  // A saved position is an index into registry_, so it is dropped when the list is rebuilt.
  for (Pending &p : pending_) p = {};
}

// The layout follows the element asked for, not the one stored in the entry. Wy_package asked for
// as 10 takes 25 bytes: 1 + 6 for the AID, the state, the module count, then 2 times 1 + 7.
Bytes Card_manager::encode(const Entry &e, uint8_t element) {
  Bytes b(1 + e.aid.size());
  b[0] = uint8_t(e.aid.size());
  std::copy(e.aid.begin(), e.aid.end(), b.begin() + 1);
  b.push_back(e.state);
  if (element == Isd || element == Apps) b.push_back(e.privileges);
  if (element == Files_modules) {
    b.push_back(uint8_t(e.modules.size()));
    for (const Bytes &m : e.modules) {
      b.push_back(uint8_t(m.size()));
      b.insert(b.end(), m.begin(), m.end());
    }
  }
  return b;
}

Bytes Card_manager::process(unsigned ch, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data,
                            size_t lc) {
  if (cla & 0x04) return sw::only(sw::No_secure_messaging);
  switch (ins) {
    case Ins_get_data:
      // P1 is the high byte of the tag: P1 00 P2 66 gives 0x0066.
      return get_data(uint16_t(p1 << 8 | p2));
    case Ins_put_data:
      // Replaces an earlier object under the same tag. With no data an empty object is stored, and
      // GET DATA then answers the status word alone.
      objects_[uint16_t(p1 << 8 | p2)].assign(data, data + lc);
      return sw::only(sw::Ok);
    case Ins_get_status:
      return get_status(ch, p1, p2, data, lc);
    case Ins_set_status:
      return set_status(p1, p2, data, lc);
    default:
      return sw::only(sw::Ins_not_supported);
  }
}

Bytes Card_manager::get_data(uint16_t tag) const {
  Bytes d;
  // Stored objects are looked up first, so one put under a fixed tag hides the built-in value
  // until reset().
  if (auto it = objects_.find(tag); it != objects_.end()) d = it->second;
  else if (tag == 0x0066) d = Card_recognition;
  else if (tag == 0x00E0) d = Key_information;
  else if (tag == 0x00C1) d = Sequence_counter;
  else return sw::only(sw::Data_not_found);
  d.push_back(0x90);
  d.push_back(0x00);
  return d;
}

Bytes Card_manager::get_status(unsigned ch, uint8_t element, uint8_t p2, const uint8_t *data, size_t lc) {
  if (element != Isd && element != Apps && element != Files && element != Files_modules)
    return sw::only(sw::Wrong_p1p2);
  // Only the empty search criterion is taken. The length is tested first, so data is not read when
  // it is too short.
  if (lc != 2 || data[0] != 0x4F || data[1] != 0x00) return sw::only(sw::Wrong_data);
  Pending &pend = pending_[ch];
  size_t from = 0;
  if (p2 == 0x01) {
    // A continuation must name the same element as the page before it; 20 and 10 do not continue
    // each other, though both list the Files entries. A refused one leaves the saved position in
    // place.
    if (!pend.active || pend.element != element) return sw::only(sw::Data_not_found);
    from = pend.next;
  } else if (p2 != 0x00) {
    return sw::only(sw::Wrong_p1p2);
  }
  // The position is already copied to from. Clearing it here means that P2 01 after the last page
  // finds nothing to continue.
  pend = {};
  const uint8_t kind = element == Files_modules ? Files : element;
  Bytes out;
  unsigned in_page = 0;
  size_t i = from, found = 0;
  for (; i < registry_.size(); ++i) {
    if (registry_[i].element != kind) continue;
    Bytes e = encode(registry_[i], element);
    // Stopping before the entry is added leaves i on it, so the next page starts there. With a
    // page of 1, element 40 answers index 1 and saves 2, then answers 2 and saves 3; the third
    // answer ends with 90 00.
    if (in_page == page_ || out.size() + e.size() > Answer_room) break;
    out.insert(out.end(), e.begin(), e.end());
    ++in_page;
    ++found;
  }
  bool more = false;
  // If the loop above ran to the end, i equals the size and more stays false.
  for (size_t j = i; j < registry_.size(); ++j) more |= registry_[j].element == kind;
  if (!found && !more) return sw::only(sw::Data_not_found);
  if (more) pend = {true, element, i};
  out.push_back(uint8_t((more ? sw::More_data : sw::Ok) >> 8));
  out.push_back(uint8_t(more ? sw::More_data : sw::Ok));
  return out;
}

Bytes Card_manager::set_status(uint8_t element, uint8_t state, const uint8_t *data, size_t lc) {
  if (lc == 0 || lc > 16) return sw::only(sw::Wrong_length);
  Bytes aid(data, data + lc);
  for (Entry &e : registry_) {
    // The whole AID must match, not just its beginning. Element 10 matches no entry, as load files
    // are stored under 20, and so ends in 6A88.
    if (e.element == element && e.aid == aid) {
      e.state = state;
      return sw::only(sw::Ok);
    }
  }
  return sw::only(sw::Data_not_found);
}

}  // namespace hw
