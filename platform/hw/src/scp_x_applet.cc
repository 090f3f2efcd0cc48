// The card side of SCP_X (scp_x_applet.h), straight on mbedtls: the card's
// own key pair, ECDH, SHA-256, AES-CMAC and AES-CBC.
#include "scp_x_applet.h"

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <cstring>

#include "card_sw.h"
#include "se_host_key_public.h"

namespace hw {

namespace {

using Bytes = Scp_x_applet::Bytes;

// Answers the card's side of a key agreement and of the wrapped commands that follow, with
// separate state for each logical channel. process sends plain commands to generate and then
// exchange, which turn a master key into session keys; a command with the secure class bit first
// passes unwrap, and only then is its payload echoed or deciphered. The steps must come in that
// order, since each needs what the one before left in the channel's Session. Wiping that Session
// is how a handshake restarts and how a failed MAC ends it.
constexpr uint8_t Ins_generate_master_key = 0x66;
constexpr uint8_t Ins_exchange_challenge = 0x67;
constexpr uint8_t Ins_echo = 0x20;
constexpr uint8_t Ins_deciphered_echo = 0x22;
constexpr uint8_t Cla_secure = 0x04;
// Commands carry only the first 8 bytes of the 16-byte CMAC; the chain keeps all 16.
constexpr size_t Mac = 8;

// The class byte as the host MACed it: the channel number is put in after.
uint8_t without_channel(uint8_t cla) { return (cla & 0x40) ? uint8_t(cla & 0xF0) : uint8_t(cla & 0xFC); }

bool cmac(const uint8_t *key, const uint8_t *in, size_t n, uint8_t out[16]) {
  const mbedtls_cipher_info_t *aes = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
  return mbedtls_cipher_cmac(aes, key, 128, in, n, out) == 0;
}

// have_master and open are not set together: generate wipes before it sets the first, and exchange
// wipes before it sets the second.
struct Session {
  bool have_master = false;
  uint8_t master[16] = {};
  bool open = false;
  uint8_t mac_key[16] = {}, enc_key[16] = {}, last_cmac[16] = {};

  // Zero bytes must remain a valid empty Session: both flags false and last_cmac at the chain's
  // starting value. A member that owns memory would break this.
  void wipe() { mbedtls_platform_zeroize(this, sizeof(*this)); }
};

}  // namespace

struct Scp_x_applet::Impl {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ecp_group grp;
  uint8_t host_x[32], host_y[32];
  // Empty means fresh values for each handshake; a challenge of any length but 8 is also ignored.
  Bytes fixed_d, fixed_challenge;
  Session s[Channels];

  Impl() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const char pers[] = "eSE card model";
    mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, reinterpret_cast<const uint8_t *>(pers),
                          sizeof(pers) - 1);
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    const uint8_t x[32] = WY_SE_HOST_PUBLIC_X, y[32] = WY_SE_HOST_PUBLIC_Y;
    memcpy(host_x, x, 32);
    memcpy(host_y, y, 32);
  }
  ~Impl() {
    for (Session &x : s) x.wipe();
    mbedtls_ecp_group_free(&grp);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }

  bool random(uint8_t *out, size_t n) { return mbedtls_ctr_drbg_random(&drbg, out, n) == 0; }

  // (1) The card's key pair, its point out, the master key kept.
  Bytes generate(Session &ss) {
    // Whatever happens below, the old session and master key are gone, so a failed key generation
    // leaves the channel with neither.
    ss.wipe();
    mbedtls_mpi d, z;
    mbedtls_ecp_point q, host;
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&z);
    mbedtls_ecp_point_init(&q);
    mbedtls_ecp_point_init(&host);
    uint8_t point[65], host_point[65] = {0x04}, secret[32 + 6];
    size_t olen = 0;
    memcpy(host_point + 1, host_x, 32);
    memcpy(host_point + 33, host_y, 32);
    // Both branches give 0 on success: the key generator returns its error code, and the fixed-key
    // branch joins two codes with ||. The && chain stops at the first failure, so the shared
    // secret is computed only after the host's point has passed the curve check.
    bool ok = (fixed_d.empty() ? mbedtls_ecp_gen_keypair(&grp, &d, &q, mbedtls_ctr_drbg_random, &drbg)
                               : (mbedtls_mpi_read_binary(&d, fixed_d.data(), fixed_d.size()) ||
                                  mbedtls_ecp_mul(&grp, &q, &d, &grp.G, mbedtls_ctr_drbg_random, &drbg))) == 0 &&
              mbedtls_ecp_point_write_binary(&grp, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, point, sizeof(point)) ==
                  0 &&
              mbedtls_ecp_point_read_binary(&grp, &host, host_point, sizeof(host_point)) == 0 &&
              mbedtls_ecp_check_pubkey(&grp, &host) == 0 &&
              mbedtls_ecdh_compute_shared(&grp, &z, &host, &d, mbedtls_ctr_drbg_random, &drbg) == 0 &&
              mbedtls_mpi_write_binary(&z, secret, 32) == 0;
    uint8_t digest[32];
    if (ok) {
      static const uint8_t suffix[6] = {0x00, 0x00, 0x00, 0x01, 0x88, 0x10};
      memcpy(secret + 32, suffix, 6);
      ok = mbedtls_md(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), secret, sizeof(secret), digest) == 0;
    }
    if (ok) {
      memcpy(ss.master, digest, 16);
      ss.have_master = true;
    }
    // Success and failure both come through here, with no return before it, so the secret is
    // erased and the big numbers and points are freed on either path.
    mbedtls_platform_zeroize(secret, sizeof(secret));
    mbedtls_platform_zeroize(digest, sizeof(digest));
    mbedtls_mpi_free(&d);
    mbedtls_mpi_free(&z);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_point_free(&host);
    if (!ok) return sw::only(sw::No_precise_diagnosis);
    return sw::with(Bytes(point, point + olen), sw::Ok);
  }

  bool derive(const uint8_t *master, uint8_t constant, const uint8_t *host_challenge, const uint8_t *card_challenge,
              uint8_t *out) {
    // The input fills two AES blocks: fixed fields in bytes 0 to 15, the host challenge in 16 to
    // 23 and the card challenge in 24 to 31. The two session keys differ only through d[11].
    uint8_t d[32] = {};
    d[11] = constant;
    d[14] = 0x80;
    d[15] = 0x01;
    memcpy(d + 16, host_challenge, 8);
    memcpy(d + 24, card_challenge, 8);
    return cmac(master, d, sizeof(d), out);
  }

  // (2) The challenges; the session keys.
  Bytes exchange(Session &ss, const uint8_t *host_challenge, size_t lc) {
    if (!ss.have_master) return sw::only(sw::Conditions_of_use);
    if (lc != 8) return sw::only(sw::Wrong_length);
    uint8_t card[8];
    if (fixed_challenge.size() == 8) memcpy(card, fixed_challenge.data(), 8);
    else if (!random(card, 8)) return sw::only(sw::No_precise_diagnosis);
    // The wipe below erases the master key, so a copy is needed for the derivation. It also makes
    // each master key good for one exchange: a second one gets Conditions_of_use until generate
    // runs again. The earlier returns leave the master key in place.
    uint8_t master[16];
    memcpy(master, ss.master, 16);
    ss.wipe();
    bool ok = derive(master, 0x06, host_challenge, card, ss.mac_key) &&
              derive(master, 0x04, host_challenge, card, ss.enc_key);
    mbedtls_platform_zeroize(master, sizeof(master));
    if (!ok) {
      ss.wipe();
      return sw::only(sw::No_precise_diagnosis);
    }
    ss.open = true;
    return sw::with(Bytes(card, card + 8), sw::Ok);
  }

  // (3) A wrapped command: its C-MAC checked, the chain advanced; the data
  // before the MAC in `payload`.
  bool unwrap(Session &ss, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data, size_t lc,
              Bytes *payload) {
    // The lower bound keeps lc - Mac from wrapping, and the upper one is what the single Lc byte
    // in the MACed header can hold.
    if (!ss.open || lc < Mac || lc > 255) return false;
    Bytes in(ss.last_cmac, ss.last_cmac + 16);
    // CLA 0x85 enters the MAC as 0x84. Lc counts the whole data field, so 16 bytes of payload give
    // 24 here.
    const uint8_t header[5] = {without_channel(cla), ins, p1, p2, uint8_t(lc)};
    in.insert(in.end(), header, header + 5);
    in.insert(in.end(), data, data + lc - Mac);
    uint8_t mac[16];
    if (!cmac(ss.mac_key, in.data(), in.size(), mac) || memcmp(mac, data + lc - Mac, Mac) != 0) return false;
    // The chain moves only after a match, and it takes the full CMAC rather than the 8 bytes sent.
    // A replayed or reordered command is then checked against a different chain value.
    memcpy(ss.last_cmac, mac, 16);
    payload->assign(data, data + lc - Mac);
    return true;
  }

  Bytes decipher(Session &ss, const Bytes &enc) {
    // A bad length is reported without ending the session; the chain has already advanced in
    // unwrap.
    if (enc.empty() || enc.size() % 16) return sw::only(sw::Wrong_length);
    Bytes plain(enc.size());
    // mbedtls updates the IV in place, so each command needs its own zeroed copy.
    uint8_t iv[16] = {};
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    bool ok = mbedtls_aes_setkey_dec(&aes, ss.enc_key, 128) == 0 &&
              mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, enc.size(), iv, enc.data(), plain.data()) == 0;
    mbedtls_aes_free(&aes);
    if (!ok) return sw::only(sw::No_precise_diagnosis);
    // Padding 80 00..: taken off when the data ends with it (the host pads
    // only data that is not a multiple of 16 already).
    size_t n = plain.size();
    while (n > 0 && plain[n - 1] == 0x00) --n;
    // For 16 bytes ending in 41 80 00 00, n stops at 14 and 13 bytes remain. The limit of 15 zeros
    // after the 80 keeps the removal within one block.
    if (n > 0 && plain[n - 1] == 0x80 && plain.size() - n < 16) plain.resize(n - 1);
    return sw::with(plain, sw::Ok);
  }
};

Scp_x_applet::Scp_x_applet() : p_(std::make_unique<Impl>()) {}
Scp_x_applet::~Scp_x_applet() = default;

void Scp_x_applet::end_session(unsigned ch) {
  if (ch < Channels) p_->s[ch].wipe();
}

void Scp_x_applet::end_all() {
  for (unsigned c = 0; c < Channels; ++c) end_session(c);
}

// Coordinates of another length are ignored and the previous point stays. A point off the curve is
// accepted here and makes the next generate fail.
void Scp_x_applet::set_host_key(const Bytes &x, const Bytes &y) {
  if (x.size() != 32 || y.size() != 32) return;
  memcpy(p_->host_x, x.data(), 32);
  memcpy(p_->host_y, y.data(), 32);
}

void Scp_x_applet::set_fixed(const Bytes &private_key, const Bytes &challenge) {
  p_->fixed_d = private_key;
  p_->fixed_challenge = challenge;
}

bool Scp_x_applet::session_open(unsigned ch) const { return ch < Channels && p_->s[ch].open; }

Bytes Scp_x_applet::process(unsigned ch, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data,
                            size_t lc, bool extended) {
  if (ch >= Channels) return sw::only(sw::Cla_not_supported);
  Session &ss = p_->s[ch];
  if (cla & Cla_secure) {
    Bytes payload;
    // An extended-length command is refused before unwrap is tried, and it ends the session as
    // well.
    if (extended || !p_->unwrap(ss, cla, ins, p1, p2, data, lc, &payload)) {
      ss.wipe();  // a command that fails its C-MAC ends the session
      return sw::only(sw::Security_status);
    }
    if (ins == Ins_echo) return sw::with(payload, sw::Ok);
    if (ins == Ins_deciphered_echo) return p_->decipher(ss, payload);
    // The handshake instructions land here too when wrapped, so a new handshake has to be started
    // in plain form. The session stays open.
    return sw::only(sw::Ins_not_supported);
  }
  switch (ins) {
    case Ins_generate_master_key:
      return p_->generate(ss);
    case Ins_exchange_challenge:
      return p_->exchange(ss, data, lc);
    case Ins_echo:
      return sw::with(Bytes(data, data + lc), sw::Ok);
    case Ins_deciphered_echo:
      return sw::only(sw::Security_status);
    default:
      return sw::only(sw::Ins_not_supported);
  }
}

}  // namespace hw
