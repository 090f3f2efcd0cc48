// wy_ta_sign make-pki <dir>: the test PKI of a build tree.
//
// Makes in <dir> a root CA, an intermediate CA, an RSA-2048 signing
// certificate with a key of its own for every signing file of the security
// manager's certificate store, the cycle-time certificate (valid for 20
// years from today), spare certificates (expired, not yet valid, and one the
// ROM does not carry), and the RSA-1024 key pair that wraps the content keys
// of encrypted TAs. Certificates are DER; "key_custom0" to "key_custom3"
// carry a u32 little-endian DER length before the DER. Every certificate is
// signed with SHA-256 and RSA PKCS#1 v1.5.
//
//   <dir>/*.cert, key_custom*       public: the build copies them into rom/
//   <dir>/unwrap_key.pub.pem         the public half of the unwrap key
//   <dir>/keys/                      private keys, mode 0600, never copied
//   <dir>/dev_cert.sha256            the development certificate's SHA-256
//   <dir>/pki.txt                    what each file is
//
// A PKI already complete in <dir> is kept, so that a build tree keeps one
// PKI.
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mbed_util.h"
#include "ta_sign.h"

namespace tasign {

namespace {

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

bool exists(const std::string &path) { return access(path.c_str(), R_OK) == 0; }

void fail(const std::string &what, int r = 0) {
  fprintf(stderr, "wy_ta_sign: %s failed (-0x%x)\n", what.c_str(), unsigned(-r));
  exit(1);
}

// ---------------------------------------------------------------------------
// Keys and certificates
// ---------------------------------------------------------------------------

void make_rsa(Key &k, unsigned bits, const std::string &name) {
  Rng rng("wy_ta_sign " + name);
  if (!rng.ok()) fail("seeding the generator", rng.seeded);
  int r = mbedtls_pk_setup(&k.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
  if (r == 0) r = mbedtls_rsa_gen_key(mbedtls_pk_rsa(k.pk), mbedtls_ctr_drbg_random, &rng.drbg, bits, 65537);
  if (r) fail("making the key of " + name, r);
}

void write_private_pem(const Key &k, const std::string &path) {
  std::vector<unsigned char> pem(8192, 0);
  int r = mbedtls_pk_write_key_pem(const_cast<mbedtls_pk_context *>(&k.pk), pem.data(), pem.size());
  if (r) fail("writing " + path, r);
  if (!write_file(path, pem.data(), strlen(reinterpret_cast<char *>(pem.data())), 0600))
    fail("writing " + path);
}

void write_public_pem(const Key &k, const std::string &path) {
  std::vector<unsigned char> pem(4096, 0);
  int r = mbedtls_pk_write_pubkey_pem(const_cast<mbedtls_pk_context *>(&k.pk), pem.data(), pem.size());
  if (r) fail("writing " + path, r);
  if (!write_file(path, pem.data(), strlen(reinterpret_cast<char *>(pem.data())), 0644))
    fail("writing " + path);
}

// The validity window of a certificate, "YYYYMMDDhhmmss".
struct Validity {
  std::string from, to;
};

std::string day(int year, int month, int mday) {
  char b[48];
  snprintf(b, sizeof(b), "%04d%02d%02d000000", year, month, mday);
  return b;
}

struct Today {
  int year, month, mday;
};
Today today() {
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

enum class Role { Root, Intermediate, Leaf };

struct Cert_spec {
  std::string stem;     // file name without ".cert" (the key is keys/<stem>.key.pem)
  std::string subject;
  Role role;
  Validity validity;
  bool length_prefix;   // the key_custom files
  bool in_rom;
  std::string what;     // for pki.txt
};

// Signs `subject_key`'s certificate with `issuer_key`; returns the DER.
std::vector<uint8_t> make_cert(const Cert_spec &spec, const Key &subject_key,
                               const std::string &issuer_name, const Key &issuer_key,
                               int serial_no) {
  mbedtls_x509write_cert crt;
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi serial;
  mbedtls_mpi_init(&serial);
  Rng rng("wy_ta_sign sign " + spec.stem);
  if (!rng.ok()) fail("seeding the generator", rng.seeded);
  mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&crt, const_cast<mbedtls_pk_context *>(&subject_key.pk));
  mbedtls_x509write_crt_set_issuer_key(&crt, const_cast<mbedtls_pk_context *>(&issuer_key.pk));
  const bool ca = spec.role != Role::Leaf;
  int r = mbedtls_x509write_crt_set_subject_name(&crt, spec.subject.c_str());
  if (!r) r = mbedtls_x509write_crt_set_issuer_name(&crt, issuer_name.c_str());
  if (!r) r = mbedtls_mpi_lset(&serial, serial_no);
  if (!r) r = mbedtls_x509write_crt_set_serial(&crt, &serial);
  if (!r) r = mbedtls_x509write_crt_set_validity(&crt, spec.validity.from.c_str(), spec.validity.to.c_str());
  if (!r) r = mbedtls_x509write_crt_set_basic_constraints(&crt, ca, spec.role == Role::Intermediate ? 0 : -1);
  if (!r) r = mbedtls_x509write_crt_set_subject_key_identifier(&crt);
  if (!r) r = mbedtls_x509write_crt_set_authority_key_identifier(&crt);
  if (!r)
    r = mbedtls_x509write_crt_set_key_usage(
        &crt, ca ? MBEDTLS_X509_KU_KEY_CERT_SIGN | MBEDTLS_X509_KU_CRL_SIGN
                 : MBEDTLS_X509_KU_DIGITAL_SIGNATURE);
  if (r) fail("describing " + spec.stem, r);
  std::vector<uint8_t> buf(4096);
  int n = mbedtls_x509write_crt_der(&crt, buf.data(), buf.size(), mbedtls_ctr_drbg_random, &rng.drbg);
  if (n <= 0) fail("signing " + spec.stem, n);
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  // The DER is written at the end of the buffer.
  return std::vector<uint8_t>(buf.end() - n, buf.end());
}

std::string hex(const uint8_t *p, size_t n) {
  static const char Digits[] = "0123456789abcdef";
  std::string s;
  for (const uint8_t *end = p + n; p != end; ++p) s += {Digits[*p >> 4], Digits[*p & 15]};
  return s;
}

// The unwrap key as the crypto provider takes it: n 128, e 3, p, q, dp, dq,
// qinv 64 bytes each, big-endian and left-padded (451 bytes).
std::vector<uint8_t> crt_blob(const Key &k) {
  mbedtls_rsa_context *rsa = mbedtls_pk_rsa(k.pk);
  mbedtls_mpi n, e, p, q, dp, dq, qp;
  for (mbedtls_mpi *m : {&n, &e, &p, &q, &dp, &dq, &qp}) mbedtls_mpi_init(m);
  int r = mbedtls_rsa_export(rsa, &n, &p, &q, nullptr, &e);
  if (!r) r = mbedtls_rsa_export_crt(rsa, &dp, &dq, &qp);
  std::vector<uint8_t> blob(451, 0);
  size_t at = 0;
  for (auto [m, len] : {std::pair{&n, 128}, {&e, 3}, {&p, 64}, {&q, 64}, {&dp, 64}, {&dq, 64}, {&qp, 64}}) {
    if (!r) r = mbedtls_mpi_write_binary(m, blob.data() + at, size_t(len));
    at += size_t(len);
  }
  for (mbedtls_mpi *m : {&n, &e, &p, &q, &dp, &dq, &qp}) mbedtls_mpi_free(m);
  if (r) fail("exporting the unwrap key", r);
  return blob;
}

// ---------------------------------------------------------------------------
// make-pki
// ---------------------------------------------------------------------------

constexpr const char *Dev_cert_stem = "key_custom3";
constexpr const char *Root_name = "CN=wYtee test root CA,O=Dravik test";
constexpr const char *Intermediate_name = "CN=wYtee test signing CA,O=Dravik test";

std::vector<Cert_spec> leaf_specs() {
  const Today t = today();
  const Validity signing{day(t.year - 1, 1, 1), day(t.year + 30, 12, 31)};
  const Validity cycle{day(t.year, t.month, t.mday), day(t.year + 20, t.month, t.mday)};
  std::vector<Cert_spec> v;
  for (int i = 0; i < 4; ++i) {
    std::string stem = "key_custom" + std::to_string(i);
    v.push_back({stem, "CN=wYtee test signer " + stem + ",O=Dravik test", Role::Leaf, signing,
                 true, true,
                 stem == Dev_cert_stem ? "signing, type 3, the development certificate"
                                       : "signing, type 3"});
  }
  for (const char *s : {"93feffccd8ca11e796c7c7a21acb4932", "0102030405060708090a0b0c0d0e0f10",
                        "08010203000000000000000000000000", "d91f322ad5a441d5955110eda3272fc0",
                        "hvn_drm"})
    v.push_back({s, std::string("CN=wYtee test signer ") + s + ",O=Dravik test", Role::Leaf,
                 signing, false, true, "signing, type 2"});
  v.push_back({"drm_a_category", "CN=wYtee test signer drm_a_category,O=Dravik test", Role::Leaf,
               signing, false, true, "signing, type 1"});
  v.push_back({"cycle_time_cert", "CN=wYtee test cycle time,O=Dravik test", Role::Leaf, cycle,
               false, true, "cycle time, valid 20 years from the build day"});
  v.push_back({"spare_expired", "CN=wYtee test spare expired,O=Dravik test", Role::Leaf,
               {day(2000, 1, 1), day(2001, 1, 1)}, false, false, "spare, expired"});
  v.push_back({"spare_future", "CN=wYtee test spare future,O=Dravik test", Role::Leaf,
               {day(2090, 1, 1), day(2095, 1, 1)}, false, false, "spare, not yet valid"});
  v.push_back({"spare_absent", "CN=wYtee test spare absent,O=Dravik test", Role::Leaf, signing,
               false, false, "spare, valid, not in the ROM"});
  return v;
}

}  // namespace

int make_pki(const std::string &dir) {
  const std::string keys = dir + "/keys";
  if (exists(dir + "/pki.txt")) return 0;
  mkdir(dir.c_str(), 0755);
  mkdir(keys.c_str(), 0700);
  if (chmod(keys.c_str(), 0700) != 0) fail("making " + keys);

  const Today t = today();
  Cert_spec root{"ca", Root_name, Role::Root, {day(t.year - 1, 1, 1), day(t.year + 40, 12, 31)},
                 false, true, "root CA"};
  Cert_spec inter{"intermediate", Intermediate_name, Role::Intermediate, root.validity, false, false,
                  "intermediate CA, signs every other certificate"};
  std::vector<Cert_spec> leaves = leaf_specs();

  // Every key at once: RSA key generation is the slow part.
  Key root_key, inter_key, unwrap_key;
  std::vector<std::unique_ptr<Key>> leaf_keys;
  for (size_t i = 0; i < leaves.size(); ++i) leaf_keys.push_back(std::make_unique<Key>());
  {
    std::vector<std::thread> th;
    th.emplace_back([&] { make_rsa(root_key, 2048, "ca"); });
    th.emplace_back([&] { make_rsa(inter_key, 2048, "intermediate"); });
    th.emplace_back([&] { make_rsa(unwrap_key, 1024, "unwrap"); });
    for (size_t i = 0; i < leaves.size(); ++i)
      th.emplace_back([&, i] { make_rsa(*leaf_keys[i], 2048, leaves[i].stem); });
    for (std::thread &x : th) x.join();
  }

  std::string manifest =
      "# The test PKI of this build tree. Public files here; private keys in keys/ (0600).\n"
      "# file                                   what\n";
  auto emit = [&](const Cert_spec &spec, const std::vector<uint8_t> &der, const Key &key) {
    std::vector<uint8_t> file;
    if (spec.length_prefix) {
      uint32_t l = uint32_t(der.size());
      for (int i = 0; i < 4; ++i) file.push_back(uint8_t(l >> (8 * i)));
    }
    file.insert(file.end(), der.begin(), der.end());
    const std::string name = spec.length_prefix ? spec.stem : spec.stem + ".cert";
    if (!write_file(dir + "/" + name, file.data(), file.size(), 0644)) fail("writing " + name);
    write_private_pem(key, keys + "/" + spec.stem + ".key.pem");
    char line[160];
    snprintf(line, sizeof(line), "%-40s %s%s\n", name.c_str(), spec.what.c_str(),
             spec.in_rom ? "" : " (not in rom/)");
    manifest += line;
  };
  int serial = 1;
  emit(root, make_cert(root, root_key, Root_name, root_key, serial++), root_key);
  emit(inter, make_cert(inter, inter_key, Root_name, root_key, serial++), inter_key);
  for (size_t i = 0; i < leaves.size(); ++i) {
    std::vector<uint8_t> der = make_cert(leaves[i], *leaf_keys[i], Intermediate_name, inter_key, serial++);
    emit(leaves[i], der, *leaf_keys[i]);
    if (leaves[i].stem == Dev_cert_stem) {
      uint8_t h[32];
      mbedtls_sha256_ret(der.data(), der.size(), h, 0);
      std::string line = hex(h, sizeof(h)) + "  " + Dev_cert_stem + "\n";
      if (!write_file(dir + "/dev_cert.sha256", line.data(), line.size(), 0644))
        fail("writing dev_cert.sha256");
    }
  }

  write_private_pem(unwrap_key, keys + "/unwrap_key.pem");
  write_public_pem(unwrap_key, dir + "/unwrap_key.pub.pem");
  std::vector<uint8_t> blob = crt_blob(unwrap_key);
  if (!write_file(keys + "/unwrap_key.blob", blob.data(), blob.size(), 0600))
    fail("writing unwrap_key.blob");
  manifest += "unwrap_key.pub.pem                       RSA-1024 content-key wrapping key "
              "(private half: keys/unwrap_key.pem, keys/unwrap_key.blob)\n"
              "dev_cert.sha256                          SHA-256 of the development certificate\n";
  // Written last: its presence says the PKI is complete.
  if (!write_file(dir + "/pki.txt", manifest.data(), manifest.size(), 0644)) fail("writing pki.txt");
  return 0;
}

}  // namespace tasign
