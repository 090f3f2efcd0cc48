// The card operating system behind the eSE model's T=1 link: channels,
// SELECT and the applets (hw/ese_card.h).
#pragma once

#include <cstdint>
#include <vector>

#include "card_manager.h"
#include "hw/ese_card.h"
#include "scp_x_applet.h"

namespace hw {

class Card_os {
 public:
  using Bytes = std::vector<uint8_t>;

  Card_os();
  // One command APDU in, its response APDU (data and status word) out.
  Bytes process(const Bytes &apdu);
  // Closes the logical channels and selects the card manager on the basic
  // channel.
  void reset();
  static Bytes atr();

  void set_select_response(const Bytes &fci) { select_fci_ = fci; }
  void answer_sw(uint16_t sw, unsigned apdus) {
    sw_ = sw;
    sw_apdus_ = apdus;
  }
  const std::vector<Ese_card::Apdu> &log() const { return log_; }
  unsigned open_channels() const;

  Scp_x_applet &secure() { return secure_; }
  Card_manager &manager() { return manager_; }

 private:
  struct Command {
    uint8_t cla, ins, p1, p2;
    const uint8_t *data = nullptr;
    size_t lc = 0;
    bool extended = false;
  };
  enum Applet : int { None = -1, Manager = 0, Echo = 1, Select = 2, Secure = 3, Count = 4 };

  Bytes dispatch(unsigned ch, const Command &c);
  Bytes manage_channel(unsigned ch, const Command &c);
  Bytes select(unsigned ch, const Command &c);
  Bytes fci(int applet) const;
  static const Bytes &aid(int applet);

  bool open_[Ese_card::Channels] = {};
  int selected_[Ese_card::Channels] = {};
  Bytes select_fci_;
  uint16_t sw_ = 0;
  unsigned sw_apdus_ = 0;
  std::vector<Ese_card::Apdu> log_;
  Card_manager manager_;
  Scp_x_applet secure_;
};

}  // namespace hw
