// Signing, encryption and the description of TA images.
#include <fcntl.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kern/caps.h"
#include "kern/mem.h"
#include "manifest.h"
#include "mbed_util.h"
#include "program_mem.h"
#include "server.h"  // KtaLoader::Runtime_error
#include "ta_sign.h"
#include "wy_crypto.h"

namespace tasign {

namespace {

// mbedtls reports failures as negative codes; the sign is flipped so that the message shows the
// usual form, e.g. r = -0x3d00 gives " (-0x3d00)". The longest suffix, with eight hex digits, is
// 14 characters and fits b.
std::string mbed_error(const std::string &what, int r) {
  char b[32];
  snprintf(b, sizeof(b), " (-0x%x)", unsigned(-r));
  return what + b;
}

std::string hex(const uint8_t *p, size_t n) {
  static const char Digits[] = "0123456789abcdef";
  std::string s;
  for (const uint8_t *end = p + n; p != end; ++p) s += {Digits[*p >> 4], Digits[*p & 15]};
  return s;
}

// A provider context, closed (and wiped) with its owner.
struct Cp_ctx {
  // Filled in by wy_pf_cp_open. The destructor passes it on at every return, so type_digest and
  // aes_ctr can leave early from any failed step without a close of their own.
  wy_cp_ctx *c = nullptr;
  ~Cp_ctx() { wy_pf_cp_close(c); }
};

// A dataspace of the image's bytes, freed with its owner.
struct Image_ds {
  kern::Cap_idx cap = kern::cap_alloc();
  ~Image_ds() {
    if (!kern::cap_is_invalid(cap)) kern::cap_free(cap);
  }
};

}  // namespace

// --- files -----------------------------------------------------------------------------

bool read_file(const std::string &path, Bytes *out) {
  // When the file cannot be opened, *out keeps its old contents. After a failed read it holds the
  // bytes read so far, so callers must go by the result, not by the size.
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart, and
  // it has to be asked before fclose.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool write_file(const std::string &path, const void *data, size_t n, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask and ignored for a file that exists already.
  // fchmod sets exactly `mode` in both cases, before any data is written, which matters for
  // private keys.
  bool ok = fchmod(fd, mode) == 0;
  const auto *p = static_cast<const uint8_t *>(data);
  while (ok && n) {
    ssize_t w = write(fd, p, n);
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of 0 counts as a failure, since retrying it could loop forever.
    if (w <= 0) ok = false;
    else {
      p += w;
      n -= size_t(w);
    }
  }
  // close comes first in the expression so that the descriptor is released even when ok is already
  // false; an error that shows up only at close also fails the write. A failed call can leave a
  // truncated file behind.
  return close(fd) == 0 && ok;
}

// --- pieces ----------------------------------------------------------------------------

std::string manifest_uuid(const Bytes &elf, TEE_UUID *uuid) {
  // Declared before mem, so it is destroyed after it: the dataspace outlives the loader's view of
  // it.
  Image_ds ds;
  if (kern::cap_is_invalid(ds.cap) || elf.empty() || kern::ds_alloc(ds.cap, elf.size()) < 0 ||
      kern::ds_copy_in(ds.cap, 0, elf.data(), elf.size()) < 0)
    return "cannot hold the image";
  Ldr::Own_task_mem mem;
  Ta_cfg cfg{};
  try {
    // The loader reports a malformed image by throwing. The exception is turned into text here to
    // keep to this library's convention of returned strings.
    cfg = KtaLoader::read_manifest(mem, ds.cap);
  } catch (const KtaLoader::Runtime_error &e) {
    return std::string("the image is not a TA of this build: ") + e.text;
  }
  // A read that does not throw is not yet proof of a manifest; the record type decides. *uuid is
  // written only after this check.
  if (cfg.type != Ta_cfg_record_type) return "the image has no manifest";
  *uuid = cfg.uuid;
  return "";
}

std::string type_digest(const std::string &text, uint8_t out[Ta_type_digest_size]) {
  Cp_ctx ctx;
  uint32_t len = Ta_type_digest_size;
  // The chain stops at the first failing step. len goes in as the room in `out` and must come back
  // as the full digest size, so a short digest is an error too.
  if (wy_pf_cp_open(&ctx.c, WY_CP_CLASS_DIGEST, WY_CP_MD_MD5) != 0 || wy_pf_cp_md_start(ctx.c) != 0 ||
      wy_pf_cp_md_update(ctx.c, text.data(), uint32_t(text.size())) != 0 ||
      wy_pf_cp_md_finish(ctx.c, out, &len) != 0 || len != Ta_type_digest_size)
    return "the type digest failed";
  return "";
}

std::string aes_ctr(const uint8_t *key, unsigned key_len, const uint8_t iv[16], uint8_t *data,
                    size_t len) {
  // The provider takes 32-bit lengths; without this check the casts below would cut a larger
  // length down and leave part of the body in the clear.
  if (len > UINT32_MAX) return "the body is too large";
  Cp_ctx ctx;
  uint32_t out_len = uint32_t(len);
  // Input and output are the same buffer. CTR adds no padding, so the length stays the same, and
  // running the call again with the same key and IV restores the input.
  if (wy_pf_cp_open(&ctx.c, WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR) != 0 ||
      wy_pf_cp_sc_start(ctx.c, key, key_len, iv, 16, WY_CP_ENCRYPT) != 0 ||
      wy_pf_cp_sc_finish(ctx.c, data, uint32_t(len), data, &out_len) != 0)
    return "AES-CTR failed";
  return "";
}

std::string enc_block(const Ta_content_key_blob &blob, const std::string &pub_pem, Bytes *out) {
  Key key;
  int r = mbedtls_pk_parse_public_keyfile(&key.pk, pub_pem.c_str());
  if (r) return mbed_error("reading the unwrap key " + pub_pem, r);
  // The block has a fixed layout, so the wrapped key must be exactly 128 bytes. PKCS#1 v1.5
  // padding takes at least 11 of them, leaving up to 117 for the blob, which is 60 bytes.
  if (mbedtls_pk_get_type(&key.pk) != MBEDTLS_PK_RSA || mbedtls_pk_get_len(&key.pk) != Ta_wrapped_key_size)
    return pub_pem + " is not an RSA-1024 key";
  Rng rng("wy_ta_sign wrap");
  if (!rng.ok()) return mbed_error("seeding the generator", rng.seeded);
  Ta_enc_header h = ta_enc_header_make();
  // assign drops whatever *out held. The 32-byte header followed by the 128 wrapped bytes makes
  // the 160-byte block.
  out->assign(reinterpret_cast<const uint8_t *>(&h), reinterpret_cast<const uint8_t *>(&h) + sizeof(h));
  uint8_t wrapped[Ta_wrapped_key_size];
  size_t n = 0;
  // An RSA key's default padding is PKCS#1 v1.5, what the provider's 0x5001
  // removes.
  r = mbedtls_pk_encrypt(&key.pk, reinterpret_cast<const uint8_t *>(&blob), sizeof(blob), wrapped, &n,
                         sizeof(wrapped), mbedtls_ctr_drbg_random, &rng.drbg);
  if (r || n != sizeof(wrapped)) return mbed_error("wrapping the content key", r);
  out->insert(out->end(), wrapped, wrapped + n);
  return "";
}

std::string cert_der(const std::string &pki, const std::string &cert, Bytes *der) {
  // rfind with position 0 matches only at the start of the name: "key_custom0" is opened as it
  // stands, while "spare_absent" becomes "spare_absent.cert".
  const bool prefixed = cert.rfind("key_custom", 0) == 0;
  const std::string path = pki + "/" + cert + (prefixed ? "" : ".cert");
  if (!read_file(path, der)) return "cannot read " + path;
  if (prefixed) {
    uint32_t l = 0;
    if (der->size() >= 4) memcpy(&l, der->data(), 4);
    // The stored length must account for the whole rest of the file: one of 804 bytes has to say
    // 800. The size is tested first because l stays 0 for a file under 4 bytes.
    if (der->size() < 4 || l != der->size() - 4) return path + " does not hold a length and the DER";
    // The certificate hash in the trailer is over the DER alone, so the length word must not reach
    // the caller.
    der->erase(der->begin(), der->begin() + 4);
  }
  return "";
}

// `image` must already be in its final form, encrypted and with its block, because the signature
// covers it as it stands. A failure while signing leaves the unsigned part of the trailer
// appended, so sign_image passes a working copy.
std::string append_trailer(Bytes &image, const std::string &pki, const std::string &cert,
                           int32_t counter, uint8_t protocol,
                           const uint8_t digest[Ta_type_digest_size]) {
  Bytes der;
  if (std::string e = cert_der(pki, cert, &der); !e.empty()) return e;
  Key key;
  const std::string key_path = pki + "/keys/" + cert + ".key.pem";
  Rng rng("wy_ta_sign sign");
  if (!rng.ok()) return mbed_error("seeding the generator", rng.seeded);
  int r = mbedtls_pk_parse_keyfile(&key.pk, key_path.c_str(), nullptr);
  if (r) return mbed_error("reading the signing key " + key_path, r);
  if (mbedtls_pk_get_len(&key.pk) != Ta_signature_size) return key_path + " is not an RSA-2048 key";

  Ta_image_trailer t{};
  t.magic = TA_TRAILER_MAGIC;
  t.counter = counter;
  mbedtls_sha256_ret(der.data(), der.size(), t.cert_hash, 0);
  memcpy(t.type_digest, digest, Ta_type_digest_size);
  t.protocol = protocol;
  const auto *tb = reinterpret_cast<const uint8_t *>(&t);
  // Only the first 57 bytes go in now (4 + 4 + 32 + 16 + 1). The hash below has to cover them but
  // not the signature, which follows once it exists.
  image.insert(image.end(), tb, tb + Ta_trailer_signed);

  uint8_t hash[32];
  mbedtls_sha256_ret(image.data(), image.size(), hash, 0);
  size_t n = 0;
  // The generator serves mbedtls for blinding the private-key operation; a v1.5 signature itself
  // is the same for the same input and key.
  r = mbedtls_pk_sign(&key.pk, MBEDTLS_MD_SHA256, hash, sizeof(hash), t.signature, &n,
                      mbedtls_ctr_drbg_random, &rng.drbg);
  if (r || n != Ta_signature_size) return mbed_error("signing", r);
  image.insert(image.end(), t.signature, t.signature + Ta_signature_size);
  return "";
}

// --- the tool's operations -------------------------------------------------------------

std::string sign_image(const Bytes &elf, const Sign_options &o, Bytes *out) {
  TEE_UUID uuid{};
  // The manifest is read from the plain ELF, before any encryption, and even when o.uuid replaces
  // its UUID, so an image without a manifest is refused in either case.
  if (std::string e = manifest_uuid(elf, &uuid); !e.empty()) return e;
  if (o.uuid) uuid = *o.uuid;
  std::string named;
  if (o.protocol == Ta_protocol_uuid) {
    char h[33];
    tee_uuid_hex(&uuid, h);
    named = h;
  } else if (o.protocol == Ta_protocol_name) {
    if (o.ta_name.empty()) return "protocol 1 needs the TA's name";
    named = o.ta_name;
  } else {
    return "protocol " + std::to_string(o.protocol) + " is not 1 or 2";
  }
  uint8_t digest[Ta_type_digest_size];
  if (std::string e = type_digest(named, digest); !e.empty()) return e;

  Bytes image = elf;
  if (o.encrypt) {
    // Checked before the random bytes are written, since blob.key has room for 32 bytes. A shorter
    // key leaves the rest of the field zero from the initialisation above.
    if (!ta_key_len_ok(o.key_bytes)) return "a content key is 16, 24 or 32 bytes";
    Ta_content_key_blob blob{};
    blob.version = Ta_key_blob_version;
    blob.mode = Ta_key_blob_mode_ctr;
    blob.key_len = o.key_bytes;
    blob.iv_len = Ta_key_blob_iv_len;
    if (wy_pf_cp_rd_random(0, blob.key, o.key_bytes) != 0 || wy_pf_cp_rd_random(0, blob.iv, 16) != 0)
      return "no random bytes for the content key";
    Bytes block;
    // The body is encrypted before the block is appended, so the block's header stays readable.
    // The error is kept in e rather than returned at once, so that the blob with the plain key is
    // wiped on both outcomes.
    std::string e = aes_ctr(blob.key, blob.key_len, blob.iv, image.data(), image.size());
    if (e.empty()) e = enc_block(blob, o.unwrap_pub.empty() ? o.pki + "/unwrap_key.pub.pem" : o.unwrap_pub, &block);
    mbedtls_platform_zeroize(&blob, sizeof(blob));
    if (!e.empty()) return e;
    image.insert(image.end(), block.begin(), block.end());
  }
  if (std::string e = append_trailer(image, o.pki, o.cert, o.counter, o.protocol, digest); !e.empty())
    return e;
  *out = std::move(image);
  return "";
}

std::string describe(const Bytes &image) {
  const size_t s = image.size();
  std::string d = "size " + std::to_string(s) + "\n";
  // Has to come before the trailer is located, because s - Ta_trailer_size would wrap around for a
  // shorter image.
  if (s < Ta_image_min) return d + "no trailer: the image is shorter than " + std::to_string(Ta_image_min) + " bytes\n";
  Ta_image_trailer t;
  // Copied out rather than cast, as the trailer follows a body of arbitrary length and may be
  // unaligned. The fields are only printed; the signature is not verified.
  memcpy(&t, image.data() + s - Ta_trailer_size, sizeof(t));
  char line[96];
  snprintf(line, sizeof(line), "magic 0x%x%s\n", t.magic, t.magic == TA_TRAILER_MAGIC ? "" : " (not a trailer)");
  d += line;
  if (t.magic != TA_TRAILER_MAGIC) return d;
  d += "counter " + std::to_string(t.counter) + "\n";
  d += "certificate sha256 " + hex(t.cert_hash, sizeof(t.cert_hash)) + "\n";
  d += "type digest " + hex(t.type_digest, sizeof(t.type_digest)) + "\n";
  d += "protocol " + std::to_string(t.protocol) + "\n";
  d += "signature " + hex(t.signature, 8) + "...\n";
  bool encrypted = false;
  // An image can hold a trailer and still be too short for a block in front of it; the test keeps
  // the subtraction from wrapping.
  if (s >= Ta_enc_block_back) {
    Ta_enc_header h;
    memcpy(&h, image.data() + s - Ta_enc_block_back, sizeof(h));
    encrypted = ta_enc_header_ok(h);
  }
  if (encrypted) {
    // The body starts at offset 0, so its length equals the block's offset: a 1000-byte ELF gives
    // an encrypted image of 1473 bytes, with the block at 1473 - 473 = 1000.
    d += "encrypted: block at " + std::to_string(s - Ta_enc_block_back) + ", body " +
         std::to_string(s - Ta_enc_block_back) + " bytes\n";
  } else {
    d += "not encrypted: body " + std::to_string(s - Ta_trailer_size) + " bytes\n";
  }
  return d;
}

}  // namespace tasign
