// The cryptographic helpers of the older secure channel protocols and of
// receipts (gp_card.h), on the crypto adapter (se_crypto.h).
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "gp_card.h"
#include "opgp_internal.h"
#include "se_crypto.h"
#include "se_wipe.h"

using namespace Opgp;

namespace {

// Derives session keys, computes cryptograms, MACs and encryptions for SCP01, SCP02 and SCP03,
// checks receipts and builds a key data field. The exported functions join or lay out their inputs
// and hand them to a cipher of the crypto adapter, whose result crypt_result turns into a record.
// CBC encryption and 3DES MACs pass through pad8, the SCP03 derivations through
// calculate_cryptogram_SCP03, and receipts through check_receipt into validate_receipt. Nothing is
// kept between calls; the zero IV below is the one shared object. A session key has to be derived
// before the cryptograms that use it.
const uint8_t Zero_iv[8] = {};

// The largest message the helpers pad: a short APDU's data and more.
constexpr uint32_t Max_message = 1024;

// ISO/IEC 9797-1 padding method 2 into `out`: the message, 80, zeros to a
// multiple of 8. `always`: a whole block of padding when the message is
// one already. The padded length, or 0 when it does not fit.
uint32_t pad8(const uint8_t *msg, uint32_t len, bool always, uint8_t *out, uint32_t room) {
  // A length of 13 gives 16 either way; a length of 16 stays 16, or becomes 24 with `always`. The
  // sum could wrap for a huge length, so callers bound it by Max_message first.
  uint32_t padded = (len % 8 == 0 && !always) ? len : len + 8 - len % 8;
  // Checked before the first write, so `out` is untouched on failure. An empty message without
  // `always` also gives 0, which then means no blocks rather than no room.
  if (padded > room) return 0;
  memset(out, 0, padded);
  if (len) memcpy(out, msg, len);
  // With no padding added, out[len] lies just past the result and must not be written. The zeros
  // after the 80 come from the memset.
  if (padded != len) out[len] = 0x80;
  return padded;
}

// The adapter reports success as 0; any other value becomes the one crypt error, so its detail is
// not passed on.
OPGP_RESULT_STATUS crypt_result(int r) { return r == 0 ? ok() : fail(OPGP_ERROR_CRYPT); }

// 3DES-CBC (or DES-CBC) of the padded message.
OPGP_RESULT_STATUS padded_cbc(bool des3, const uint8_t *key, const uint8_t *msg, uint32_t len, bool always,
                              uint8_t *out, uint32_t *out_len) {
  // A null message is accepted when its length is 0. `*out_len` must hold the room of `out` on
  // entry.
  if (!out || !out_len || (len && !msg)) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  // The longest message is 1023 bytes, which pads to 1024 and fits the 1032 bytes of `buf`, so
  // pad8 cannot run out of room here.
  if (len >= Max_message) return fail(OPGP_ERROR_COMMAND_TOO_LARGE);
  uint8_t buf[Max_message + 8];
  uint32_t padded = pad8(msg, len, always, buf, sizeof(buf));
  // The room is compared with the padded length, not the message's: 13 bytes of message need 16
  // bytes of output.
  if (padded > *out_len) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  int r = des3 ? DES3_CBC(key, Zero_iv, buf, padded, out, out_len) : DES_CBC(key, Zero_iv, buf, padded, out, out_len);
  // The padded copy is plaintext, so it is wiped before the cipher's result is looked at, on
  // success and failure alike.
  se_wipe(buf, sizeof(buf));
  return crypt_result(r);
}

// The last block of 3DES-CBC with `icv` over the padded message.
OPGP_RESULT_STATUS cbc_mac(const uint8_t *key, const uint8_t *msg, uint32_t len, const uint8_t *icv, uint8_t *mac) {
  if (!mac || (len && !msg)) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  if (len >= Max_message) return fail(OPGP_ERROR_COMMAND_TOO_LARGE);
  uint8_t buf[Max_message + 8], enc[Max_message + 8];
  // Padding is always added here, so even an empty message gives one block and `enc + padded - 8`
  // stays inside `enc`. A message of 16 bytes is computed as 24.
  uint32_t padded = pad8(msg, len, true, buf, sizeof(buf));
  uint32_t n = padded;
  int r = DES3_CBC(key, icv ? icv : Zero_iv, buf, padded, enc, &n);
  // Chaining makes the last block depend on all the earlier ones. Only these 8 bytes leave the
  // function, and `mac` stays unwritten when the cipher fails.
  if (r == 0) memcpy(mac, enc + padded - 8, 8);
  se_wipe(buf, sizeof(buf));
  se_wipe(enc, sizeof(enc));
  return crypt_result(r);
}

// Pieces of bytes one after the other (32 bytes at most: challenges,
// counters and an AID).
struct Joined {
  // Only the first `n` bytes are set; the rest stays uninitialised. The constructor does not
  // compare the sum with 32, so its callers must keep to it.
  uint8_t b[32];
  uint32_t n = 0;
  Joined(std::initializer_list<std::pair<const uint8_t *, uint32_t>> pieces) {
    for (auto [p, len] : pieces) {
      // A piece of length 0 may have a null pointer, since the copy is skipped.
      if (len) memcpy(b + n, p, len);
      n += len;
    }
  }
};

// An SCP03 cryptogram of 64 bits over host challenge || card challenge.
OPGP_RESULT_STATUS scp03_cryptogram(const uint8_t *key, uint8_t constant, const uint8_t *card, const uint8_t *host,
                                    uint8_t *out) {
  // Both sides' cryptograms use this same order of challenges, so the derivation constant alone
  // tells the card's from the host's.
  Joined ctx{{host, 8}, {card, 8}};
  return calculate_cryptogram_SCP03(key, constant, ctx.b, ctx.n, out, 64);
}

// A buffer that the receipt's validation data is built in.
struct Receipt_data {
  // Null when malloc failed, so it must be tested before the first put. The put functions do not
  // check the room; the caller sizes it exactly in advance.
  uint8_t *b = nullptr;
  uint32_t n = 0;
  explicit Receipt_data(uint32_t room) : b(static_cast<uint8_t *>(malloc(room))) {}
  ~Receipt_data() { free(b); }
  Receipt_data(const Receipt_data &) = delete;
  Receipt_data &operator=(const Receipt_data &) = delete;
  void put(uint8_t v) { b[n++] = v; }
  void put_value(const uint8_t *v, uint32_t len) {
    // One byte holds the length, so a value must not exceed 255 bytes; check_receipt enforces this
    // through each value's maximum.
    put(uint8_t(len));
    if (len) memcpy(b + n, v, len);
    n += len;
  }
};

// One field of the validation data. It only points at the caller's bytes, and `max` also selects
// which error an overlong value gives.
struct Value {
  const uint8_t *data;
  uint32_t len;
  uint32_t max;  // GP211_MAX_AID for an AID, 255 for the card unique data
};

// 02, the counter, each value after its length byte; then the receipt.
OPGP_RESULT_STATUS check_receipt(uint32_t counter, const Value *values, size_t count, const uint8_t *key,
                                 const uint8_t *receipt) {
  // Starts with the 02 and two counter bytes, then adds a length byte and the data for each value.
  // Card data of 10 bytes and an AID of 8 give 3 + 11 + 9 = 23.
  uint32_t room = 3;
  for (size_t i = 0; i < count; ++i) {
    if (values[i].len > values[i].max)
      return fail(values[i].max == GP211_MAX_AID ? OPGP_ERROR_INVALID_AID : OPGP_ERROR_COMMAND_TOO_LARGE);
    if (values[i].len && !values[i].data) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
    room += 1 + values[i].len;
  }
  Receipt_data d(room);
  if (!d.b) return fail(OPGP_ERROR_ENOMEM);
  d.put(0x02);
  // The counter goes in as its low 16 bits, high byte first: 0x0123 becomes 01 23.
  d.put(uint8_t(counter >> 8));
  d.put(uint8_t(counter));
  for (size_t i = 0; i < count; ++i) d.put_value(values[i].data, values[i].len);
  // validate_receipt takes the receipt before the key, the reverse of this function's own order.
  // Both are byte pointers, so the compiler would not notice a swap.
  return validate_receipt(d.b, d.n, receipt, key);
}

}  // namespace

extern "C" {

OPGP_RESULT_STATUS calculate_enc_cbc_SCP02(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                           uint8_t *encryption, uint32_t *encryptionLength) {
  // Padding is added even to whole blocks, so 16 bytes of message need 24 bytes of output room.
  return padded_cbc(true, key, message, messageLength, true, encryption, encryptionLength);
}

OPGP_RESULT_STATUS calculate_enc_ecb_single_des(const uint8_t key[8], const uint8_t *message,
                                                uint32_t messageLength, uint8_t *encryption,
                                                uint32_t *encryptionLength) {
  // No padding is added here and Max_message does not apply. ECB works on blocks of 8 bytes, and
  // the length goes to the adapter as given.
  return crypt_result(DES_ECB(key, message, messageLength, encryption, encryptionLength));
}

OPGP_RESULT_STATUS calculate_enc_3des_cbc(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                          uint8_t *encryption, uint32_t *encryptionLength) {
  // Whole blocks stay as they are: 16 bytes give 16, while 13 are padded to 16. The output
  // therefore does not show whether padding was added.
  return padded_cbc(true, key, message, messageLength, false, encryption, encryptionLength);
}

OPGP_RESULT_STATUS calculate_MAC_3des(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                      const uint8_t icv[8], uint8_t mac[8]) {
  // A null `icv` means a chain that starts from zeros; passing the previous MAC instead links the
  // messages.
  return cbc_mac(key, message, messageLength, icv, mac);
}

OPGP_RESULT_STATUS calculate_MAC_des_3des(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                          const uint8_t *icv, uint8_t mac[8]) {
  // The room of `mac`, which the adapter takes by pointer. Unlike in calculate_MAC_3des, the
  // message is handed on without pad8 and without the Max_message limit.
  uint32_t n = 8;
  return crypt_result(TDES_MAC(key, icv ? icv : Zero_iv, message, messageLength, mac, &n));
}

OPGP_RESULT_STATUS calculate_enc_ecb_two_key_triple_des(const uint8_t key[16], const uint8_t *message,
                                                        uint32_t messageLength, uint8_t *encryption,
                                                        uint32_t *encryptionLength) {
  // Without padding, 16 bytes of input can fill a 16-byte session key exactly, which
  // create_session_key_SCP01 and get_key_data_field rely on.
  return crypt_result(DES3_ECB(key, message, messageLength, encryption, encryptionLength));
}

OPGP_RESULT_STATUS calculate_MAC(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                 uint8_t mac[8]) {
  // The same MAC as calculate_MAC_3des with a zero starting value, for uses that chain nothing.
  return cbc_mac(key, message, messageLength, nullptr, mac);
}

OPGP_RESULT_STATUS calculate_MAC_aes(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                     uint8_t mac[16]) {
  return crypt_result(AES_MAC(key, message, messageLength, mac));
}

OPGP_RESULT_STATUS calculate_enc_cbc(const uint8_t key[8], const uint8_t *message, uint32_t messageLength,
                                     uint8_t *encryption, uint32_t *encryptionLength) {
  // The single DES form, with a key of 8 bytes; it pads only when the message is not a multiple of
  // 8.
  return padded_cbc(false, key, message, messageLength, false, encryption, encryptionLength);
}

OPGP_RESULT_STATUS calculate_rsa_signature(const uint8_t *message, uint32_t messageLength, const char *PEMKeyFileName,
                                           const char *passPhrase, uint8_t signature[128]) {
  return fail(OPGP_ERROR_CRYPT);
}

OPGP_RESULT_STATUS read_public_rsa_key(const char *PEMKeyFileName, const char *passPhrase, uint8_t rsaModulus[128],
                                       int32_t *rsaExponent) {
  return fail(OPGP_ERROR_CRYPT);
}

OPGP_RESULT_STATUS calculate_card_cryptogram_SCP02(const uint8_t S_ENCSessionKey[16],
                                                   const uint8_t sequenceCounter[2], const uint8_t cardChallenge[6],
                                                   const uint8_t hostChallenge[8], uint8_t cardCryptogram[8]) {
  // 8 + 2 + 6 = 16 bytes; the MAC then adds a whole block of padding and runs over 24.
  Joined d{{hostChallenge, 8}, {sequenceCounter, 2}, {cardChallenge, 6}};
  return calculate_MAC_3des(S_ENCSessionKey, d.b, d.n, Zero_iv, cardCryptogram);
}

OPGP_RESULT_STATUS calculate_host_cryptogram_SCP02(const uint8_t S_ENCSessionKey[16],
                                                   const uint8_t sequenceCounter[2], const uint8_t cardChallenge[6],
                                                   const uint8_t hostChallenge[8], uint8_t hostCryptogram[8]) {
  // The same three pieces as the card's cryptogram, but with the host challenge last. The order is
  // what makes the two differ under one session key.
  Joined d{{sequenceCounter, 2}, {cardChallenge, 6}, {hostChallenge, 8}};
  return calculate_MAC_3des(S_ENCSessionKey, d.b, d.n, Zero_iv, hostCryptogram);
}

OPGP_RESULT_STATUS create_session_key_SCP02(const uint8_t key[16], const uint8_t constant[2],
                                            const uint8_t sequenceCounter[2], uint8_t sessionKey[16]) {
  // The constant, the counter and twelve zeros: two whole blocks, so no padding is needed. The
  // constant separates the keys of one session, the counter those of different sessions.
  uint8_t d[16] = {};
  memcpy(d, constant, 2);
  memcpy(d + 2, sequenceCounter, 2);
  uint32_t n = 16;
  // CBC carries the first block into the second, so the second half of the key depends on the
  // constant and counter although its own input is all zeros.
  return crypt_result(DES3_CBC(key, Zero_iv, d, sizeof(d), sessionKey, &n));
}

OPGP_RESULT_STATUS calculate_cryptogram_SCP03(const uint8_t key[16], uint8_t derivationConstant,
                                              const uint8_t *context, uint32_t contextLength, uint8_t *cryptogram,
                                              uint32_t cryptogramBitLength) {
  // 16 bytes before the context; the whole fits a fixed buffer.
  uint8_t d[16 + 224] = {};
  // Compares with the space left instead of adding 16 to the length, which could wrap. At most 224
  // bytes of context fit.
  if (contextLength > sizeof(d) - 16) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  // The output is cut from a single 16-byte MAC, hence at most 128 bits, and in whole bytes.
  if (!cryptogram || (contextLength && !context) || cryptogramBitLength == 0 || cryptogramBitLength > 128 ||
      cryptogramBitLength % 8)
    return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  // The first eleven bytes stay zero. After the constant come a zero separator, the output's
  // length in bits (64 is 00 40, 128 is 00 80) and the block counter, which is 1 because one MAC
  // covers the largest output.
  d[11] = derivationConstant;
  d[12] = 0x00;
  d[13] = uint8_t(cryptogramBitLength >> 8);
  d[14] = uint8_t(cryptogramBitLength);
  d[15] = 0x01;
  if (contextLength) memcpy(d + 16, context, contextLength);
  Se_secret<16> mac;
  OPGP_RESULT_STATUS s = calculate_MAC_aes(key, d, 16 + contextLength, mac.data());
  // Takes the leading bytes: 64 bits give the first 8 of 16. On failure the caller's buffer is
  // left as it was.
  if (!failed(s)) memcpy(cryptogram, mac.data(), cryptogramBitLength / 8);
  return s;
}

OPGP_RESULT_STATUS calculate_card_cryptogram_SCP03(const uint8_t S_MACSessionKey[16], const uint8_t cardChallenge[8],
                                                   const uint8_t hostChallenge[8], uint8_t cardCryptogram[8]) {
  return scp03_cryptogram(S_MACSessionKey, 0x00, cardChallenge, hostChallenge, cardCryptogram);
}

OPGP_RESULT_STATUS calculate_host_cryptogram_SCP03(const uint8_t S_MACSessionKey[16], const uint8_t cardChallenge[8],
                                                   const uint8_t hostChallenge[8], uint8_t hostCryptogram[8]) {
  return scp03_cryptogram(S_MACSessionKey, 0x01, cardChallenge, hostChallenge, hostCryptogram);
}

OPGP_RESULT_STATUS calculate_card_challenge_SCP03(const uint8_t S_ENC[16], const uint8_t sequenceCounter[3],
                                                  const uint8_t *invokingAID, uint32_t invokingAIDLength,
                                                  uint8_t cardChallenge[8]) {
  // Must come before the join, whose 32-byte buffer has no check of its own.
  if (invokingAIDLength > GP211_MAX_AID) return fail(OPGP_ERROR_INVALID_AID);
  // The input holds no random part, so whoever has the key, the counter and the AID can compute
  // the same challenge again.
  Joined ctx{{sequenceCounter, 3}, {invokingAID, invokingAIDLength}};
  return calculate_cryptogram_SCP03(S_ENC, 0x02, ctx.b, ctx.n, cardChallenge, 64);
}

OPGP_RESULT_STATUS create_session_key_SCP03(const uint8_t key[16], uint8_t derivationConstant,
                                            const uint8_t context[16], uint8_t sessionKey[16]) {
  // 128 bits take the whole MAC as the key, from an input of 32 bytes.
  return calculate_cryptogram_SCP03(key, derivationConstant, context, 16, sessionKey, 128);
}

OPGP_RESULT_STATUS create_session_key_SCP01(const uint8_t key[16], const uint8_t cardChallenge[8],
                                            const uint8_t hostChallenge[8], uint8_t sessionKey[16]) {
  // Mixes halves of both challenges: card bytes 4-7 and host bytes 0-3 form the first block, card
  // bytes 0-3 and host bytes 4-7 the second. Each block is encrypted on its own and gives half of
  // the key.
  Joined d{{cardChallenge + 4, 4}, {hostChallenge, 4}, {cardChallenge, 4}, {hostChallenge + 4, 4}};
  uint32_t n = 16;
  return calculate_enc_ecb_two_key_triple_des(key, d.b, d.n, sessionKey, &n);
}

OPGP_RESULT_STATUS calculate_card_cryptogram_SCP01(const uint8_t S_ENCSessionKey[16], const uint8_t cardChallenge[8],
                                                   const uint8_t hostChallenge[8], uint8_t cardCryptogram[8]) {
  // Host challenge first for the card's cryptogram; the host's own reverses the two, so the
  // results differ under the same key.
  Joined d{{hostChallenge, 8}, {cardChallenge, 8}};
  return calculate_MAC(S_ENCSessionKey, d.b, d.n, cardCryptogram);
}

OPGP_RESULT_STATUS calculate_host_cryptogram_SCP01(const uint8_t S_ENCSessionKey[16], const uint8_t cardChallenge[8],
                                                   const uint8_t hostChallenge[8], uint8_t hostCryptogram[8]) {
  Joined d{{cardChallenge, 8}, {hostChallenge, 8}};
  return calculate_MAC(S_ENCSessionKey, d.b, d.n, hostCryptogram);
}

OPGP_RESULT_STATUS validate_receipt(const uint8_t *validationData, uint32_t validationDataLength,
                                    const uint8_t receipt[8], const uint8_t receiptKey[16]) {
  if (!receipt || !receiptKey) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  uint8_t mac[8];
  OPGP_RESULT_STATUS s = calculate_MAC_des_3des(receiptKey, validationData, validationDataLength, nullptr, mac);
  // A MAC that could not be computed keeps its own error, so a caller can tell it from a receipt
  // that does not match.
  if (failed(s)) return s;
  return memcmp(mac, receipt, 8) == 0 ? ok() : fail(OPGP_ERROR_VALIDATION_FAILED);
}

OPGP_RESULT_STATUS validate_delete_receipt(uint32_t confirmationCounter, const uint8_t *cardUniqueData,
                                           uint32_t cardUniqueDataLength, const uint8_t receiptKey[16],
                                           const uint8_t receipt[8], const uint8_t *AID, uint32_t AIDLength) {
  // The array's order is the order in the validation data: card unique data first, then the AID.
  // Changing it changes the MAC.
  const Value v[] = {{cardUniqueData, cardUniqueDataLength, 255}, {AID, AIDLength, GP211_MAX_AID}};
  return check_receipt(confirmationCounter, v, 2, receiptKey, receipt);
}

OPGP_RESULT_STATUS validate_install_receipt(uint32_t confirmationCounter, const uint8_t *cardUniqueData,
                                            uint32_t cardUniqueDataLength, const uint8_t receiptKey[16],
                                            const uint8_t receipt[8], const uint8_t *executableLoadFileAID,
                                            uint32_t executableLoadFileAIDLength, const uint8_t *applicationAID,
                                            uint32_t applicationAIDLength) {
  // As for DELETE, with a third value: the load file's AID comes before the application's.
  const Value v[] = {{cardUniqueData, cardUniqueDataLength, 255},
                     {executableLoadFileAID, executableLoadFileAIDLength, GP211_MAX_AID},
                     {applicationAID, applicationAIDLength, GP211_MAX_AID}};
  return check_receipt(confirmationCounter, v, 3, receiptKey, receipt);
}

// The validation data of LOAD has the form of INSTALL's: the load file's
// AID, then the security domain's.
OPGP_RESULT_STATUS validate_load_receipt(uint32_t confirmationCounter, const uint8_t *cardUniqueData,
                                         uint32_t cardUniqueDataLength, const uint8_t receiptKey[16],
                                         const uint8_t receipt[8], const uint8_t *executableLoadFileAID,
                                         uint32_t executableLoadFileAIDLength, const uint8_t *securityDomainAID,
                                         uint32_t securityDomainAIDLength) {
  return validate_install_receipt(confirmationCounter, cardUniqueData, cardUniqueDataLength, receiptKey, receipt,
                                  executableLoadFileAID, executableLoadFileAIDLength, securityDomainAID,
                                  securityDomainAIDLength);
}

OPGP_RESULT_STATUS get_key_data_field(const uint8_t key[16], uint8_t keyType, const uint8_t dek[16],
                                      uint8_t *keyDataField, uint32_t *keyDataFieldLength,
                                      uint8_t keyCheckValue[3]) {
  // 22 bytes: key type, length 16, encrypted key, length 3, check value.
  constexpr uint32_t Field = 1 + 1 + 16 + 1 + 3;
  if (!key || !dek || !keyDataField || !keyDataFieldLength || !keyCheckValue) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  if (*keyDataFieldLength < Field) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  uint8_t enc[16];
  uint32_t n = sizeof(enc);
  // The new key is encrypted under `dek`; its 16 bytes are two whole blocks, so the size does not
  // change.
  OPGP_RESULT_STATUS s = calculate_enc_ecb_two_key_triple_des(dek, key, 16, enc, &n);
  if (failed(s)) return s;
  const uint8_t zeros[8] = {};
  uint8_t check[8];
  // `n` was passed by pointer to the call before, so it is set again to the room of `check`.
  n = sizeof(check);
  // The check value comes from encrypting eight zeros with the new key itself, not with `dek`; the
  // first 3 bytes let the receiver confirm the key it decrypted.
  s = calculate_enc_ecb_two_key_triple_des(key, zeros, 8, check, &n);
  if (failed(s)) return s;
  // The outputs are written only now that both encryptions have succeeded, so a failure leaves the
  // caller's buffers and length unchanged.
  keyDataField[0] = keyType;
  keyDataField[1] = 16;
  memcpy(keyDataField + 2, enc, 16);
  keyDataField[18] = 3;
  memcpy(keyDataField + 19, check, 3);
  memcpy(keyCheckValue, check, 3);
  *keyDataFieldLength = Field;
  se_wipe(check, sizeof(check));
  return ok();
}

}  // extern "C"
