// The secure applet of the eSE model: the card side of the SCP_X key
// agreement and its secure messaging, one session per logical channel.
//
//   80 66 00 00 00        GENERATE MASTER KEY: a fresh P-256 key pair; the
//                         answer is its point 04 X Y. The shared secret is
//                         the x-coordinate of that key times the host's
//                         public point (the one the card trusts); the
//                         master key the first 16 bytes of SHA-256(secret
//                         || 00 00 00 01 || 88 10).
//   80 67 00 00 08 hc 00  EXCHANGE CHALLENGE: answers a fresh 8-byte card
//                         challenge; the session keys are AES-CMAC(master
//                         key, 11 x 00 || k || 00 || 00 80 || 01 || hc ||
//                         card challenge), k = 06 C-MAC, 04 encryption; the
//                         chain starts at 16 zero bytes.
//   CLA bit 0x04          a wrapped command: its last 8 data bytes must be
//                         the first 8 of AES-CMAC(C-MAC key, last C-MAC ||
//                         CLA without the channel bits, INS, P1, P2, Lc,
//                         the data before the MAC), else 6982 and the
//                         session ends.
//   INS 20                echo: the data (after the MAC is taken off) and
//                         90 00, wrapped or plain.
//   INS 22                deciphered echo, wrapped only (else 6982): the
//                         data is AES-CBC deciphered under the encryption
//                         key with a zero IV, a trailing 80 00.. padding
//                         taken off, and answered with 90 00.
// Selecting the applet again, closing its channel or a reset ends the
// channel's session.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace hw {

class Scp_x_applet {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr unsigned Channels = 4;

  Scp_x_applet();
  ~Scp_x_applet();

  // One command for the applet selected on channel `ch`: CLA as received
  // (with the channel's bits), the data field and whether it came in the
  // extended length form. The response, status word included.
  Bytes process(unsigned ch, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data, size_t lc,
                bool extended);
  void end_session(unsigned ch);
  void end_all();

  // The host's public point the card trusts (32-byte X and Y).
  void set_host_key(const Bytes &x, const Bytes &y);
  // Tests: the card's key pair (its private scalar) and challenge for
  // every later handshake, instead of fresh ones; empty: fresh again.
  void set_fixed(const Bytes &private_key, const Bytes &challenge);
  bool session_open(unsigned ch) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

}  // namespace hw
