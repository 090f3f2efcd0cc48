// The certificate store over mbedtls.
#include "sec_cert_store.h"

#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "sec_utils.h"
#include "sec_verify_policy.h"
#include "secmgr_dev_cert.h"
#include "wy_log.h"

namespace {

// Loads certificates from ROM files into fixed slots and checks certificates, chains and image
// signatures with mbedtls. The first use of the store reads every file, and each accepted
// certificate is copied to the heap and hashed with SHA-256; lookups go by that hash and return a
// copy the caller owns. Image verification takes its certificate as an argument and remembers
// recent good signatures. One process-wide flag decides whether validity dates count, and the
// cycle-time check turns it on for the length of one call.
struct Slot_file {
  unsigned slot;
  const char *path;
  uint32_t type;
};
// Slots 1 to 10 in loading order; 0 and 11 to 31 stay empty.
constexpr Slot_file Slot_files[] = {
    {1, "rom/key_custom0", 3},
    {2, "rom/key_custom1", 3},
    {3, "rom/key_custom2", 3},
    {4, "rom/key_custom3", 3},
    {5, "rom/93feffccd8ca11e796c7c7a21acb4932.cert", 2},
    {6, "rom/0102030405060708090a0b0c0d0e0f10.cert", 2},
    {7, "rom/08010203000000000000000000000000.cert", 2},
    {8, "rom/d91f322ad5a441d5955110eda3272fc0.cert", 2},
    {9, "rom/drm_a_category.cert", 1},
    {10, "rom/hvn_drm.cert", 2},
};
constexpr const char *Ca_path = "rom/ca.cert";
constexpr const char *Cycle_time_path = "rom/cycle_time_cert.cert";
constexpr uint32_t Ca_type = 5;
constexpr uint32_t Length_prefixed_type = 3;
// Both the size of the length field and the smallest file or certificate length the loader goes on
// with.
constexpr uint32_t Length_prefix = 4;

// Dates count only when this is on and the caller also passes check_time. Atomic because the flag
// is shared by the whole process.
std::atomic<bool> time_check{false};
Sec_cert_store *store_instance = nullptr;

// A parsed certificate, freed with the scope.
class Parsed_crt {
 public:
  // Initialising first lets the destructor free the structure even when parse was never called or
  // failed.
  Parsed_crt() { mbedtls_x509_crt_init(&crt_); }
  ~Parsed_crt() { mbedtls_x509_crt_free(&crt_); }
  Parsed_crt(const Parsed_crt &) = delete;
  Parsed_crt &operator=(const Parsed_crt &) = delete;
  // 0 or mbedtls's code (logged).
  int parse(const uint8_t *der, uint32_t size) {
    // Null or empty input gets an error code without reaching the parser. mbedtls appends each
    // parsed certificate to a chain, so use one object per certificate; get() returns the head.
    int r = der && size ? mbedtls_x509_crt_parse_der(&crt_, der, size)
                        : MBEDTLS_ERR_X509_BAD_INPUT_DATA;
    if (r != 0) WY_LOG_ERR("failed\n  !  mbedtls_x509_crt_parse returned -0x%x\n", unsigned(-r));
    return r;
  }
  mbedtls_x509_crt *get() { return &crt_; }

 private:
  mbedtls_x509_crt crt_;
};

// The process's time check is on around one call.
class Time_check_on {
 public:
  // The destructor switches the flag off instead of restoring its old value, so an inner scope
  // would end the check for an outer one too.
  Time_check_on() { sec_set_time_check(true); }
  ~Time_check_on() { sec_set_time_check(false); }
};

}  // namespace

void sec_set_time_check(bool on) { time_check.store(on); }
bool sec_time_check() { return time_check.load(); }

// ---------------------------------------------------------------------------
// mbedtls
// ---------------------------------------------------------------------------

int verify_cert_valid(const uint8_t *der, uint32_t size, bool check_time) {
  // With check_time false this is a plain test that the DER parses, which is how the loader uses
  // it.
  Parsed_crt crt;
  if (crt.parse(der, size) != 0) return -1;
  if (check_time && sec_time_check()) {
    if (mbedtls_x509_time_is_past(&crt.get()->valid_to)) {
      WY_LOG_ERR("time is past\n");
      return -1;
    }
    if (mbedtls_x509_time_is_future(&crt.get()->valid_from)) {
      WY_LOG_ERR("time is future\n");
      return -1;
    }
  }
  return 0;
}

int verify_cert_chain(const uint8_t *ca_der, uint32_t ca_size, const uint8_t *der, uint32_t size,
                      bool check_time) {
  Parsed_crt ca, crt;
  if (ca.parse(ca_der, ca_size) != 0 || crt.parse(der, size) != 0) return -1;
  uint32_t flags = 0;
  int r = mbedtls_x509_crt_verify(crt.get(), ca.get(), nullptr, nullptr, &flags, nullptr, nullptr);
  if (r == 0) return 0;
  constexpr uint32_t Time_flags = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE;
  // Date failures are forgiven unless the time check is on. With it off, an expired certificate
  // alone gives 0, but expired together with an untrusted issuer leaves a bit outside Time_flags
  // and gives -1.
  if ((flags & ~Time_flags) == 0 && !(check_time && sec_time_check())) return 0;
  WY_LOG_ERR("failed  !  mbedtls_x509_crt_verify returned %d (flags=0x%x)\n", r, flags);
  return -1;
}

namespace {

// The signatures verify_image has found good, each by the digest it signs,
// its bytes and the certificate's DER. Whether a signature is good is a
// function of those alone, so an image opened again (the same bytes, hence
// the same digest) needs no second RSA verification. The digest is always
// computed afresh. A few entries, the oldest replaced first; never
// destroyed, as the verify thread may still use them while the process ends.
class Good_signatures {
 public:
  static Good_signatures &instance() {
    static Good_signatures *g = new Good_signatures;
    return *g;
  }
  bool has(const uint8_t *hash, const uint8_t *der, uint32_t size, const uint8_t *sig,
           uint32_t sig_len) {
    // Too large for an entry means a miss, so such an image is verified in full every time.
    if (!fits(size, sig_len)) return false;
    std::lock_guard l(lock_);
    // The sizes are compared before the bytes, so memcmp covers only what was stored. Whole
    // contents are compared, so a match is exact. The pointers must not be null; the caller checks
    // that.
    for (const Entry &e : entries_)
      if (e.used && e.der_size == size && e.sig_len == sig_len && memcmp(e.hash, hash, sizeof(e.hash)) == 0 &&
          memcmp(e.sig, sig, sig_len) == 0 && memcmp(e.der, der, size) == 0)
        return true;
    return false;
  }
  void add(const uint8_t *hash, const uint8_t *der, uint32_t size, const uint8_t *sig, uint32_t sig_len) {
    if (!fits(size, sig_len)) return;
    std::lock_guard l(lock_);
    // Entries are filled in a ring: after index 7 comes 0, so the ninth signature replaces the
    // first. The lock keeps has() from seeing a half-written entry.
    Entry &e = entries_[next_];
    next_ = (next_ + 1) % Count;
    memcpy(e.hash, hash, sizeof(e.hash));
    memcpy(e.der, der, size);
    memcpy(e.sig, sig, sig_len);
    e.der_size = size;
    e.sig_len = sig_len;
    e.used = true;
  }

 private:
  static constexpr unsigned Count = 8;
  static constexpr uint32_t Der_max = 2048, Sig_max = 512;
  // Bounds both the copies in add() and the comparisons in has() to the arrays of an entry.
  static bool fits(uint32_t size, uint32_t sig_len) { return size <= Der_max && sig_len <= Sig_max; }
  struct Entry {
    uint8_t hash[Sec_cert_hash_len];
    uint8_t der[Der_max];
    uint8_t sig[Sig_max];
    uint32_t der_size, sig_len;
    bool used;
  };
  std::mutex lock_;
  Entry entries_[Count] = {};
  unsigned next_ = 0;
};

}  // namespace

int verify_image(const uint8_t *der, uint32_t size, const uint8_t *data, uint32_t len,
                 const uint8_t *sig, uint32_t sig_len) {
  uint8_t hash[Sec_cert_hash_len];
  uint32_t hash_len = sizeof(hash);
  int r = wy_digest(Sec_digest_sha256, data, len, hash, &hash_len);
  if (r != 0) {
    WY_LOG_ERR("failed\n  !  wy_digest returned -0x%x\n", unsigned(-r));
    return -1;
  }
  // A hit skips parsing and the RSA operation. Missing input goes past this test and is refused
  // with -1 further down.
  if (der && size && sig && sig_len && Good_signatures::instance().has(hash, der, size, sig, sig_len))
    return 0;
  Parsed_crt crt;
  if (crt.parse(der, size) != 0) return -1;
  if (!sig || sig_len == 0) return -1;
  r = mbedtls_pk_verify(&crt.get()->pk, MBEDTLS_MD_SHA256, hash, hash_len, sig, sig_len);
  if (r != 0) {
    printf(" failed\n  !  mbedtls_pk_verify returned -0x%x\n", unsigned(-r));
    return -1;
  }
  // Reached only after a successful verification; failures are not remembered and are worked out
  // again each time.
  Good_signatures::instance().add(hash, der, size, sig, sig_len);
  return 0;
}

// ---------------------------------------------------------------------------
// The store
// ---------------------------------------------------------------------------

Sec_cert_store *Sec_cert_store::instance() {
  // Returns null when memory runs out, so callers must check. Loading happens once per store:
  // loaded_ is set even if files were missing, and they are not tried again here.
  if (!store_instance) store_instance = new (std::nothrow) Sec_cert_store;
  if (store_instance && !store_instance->loaded_) store_instance->load_all();
  return store_instance;
}

void Sec_cert_store::clear_store() {
  // Pointers from instance() are dead after this, but copies from get_cert_by_hash stay valid. The
  // next instance() builds and loads a new store.
  delete store_instance;
  store_instance = nullptr;
}

Sec_cert_store::~Sec_cert_store() {
  clear_slot(&ca_);
  clear_slot(&cycle_);
  for (Sec_cert_slot &s : slots_) clear_slot(&s);
  loaded_ = false;
}

void Sec_cert_store::clear_slot(Sec_cert_slot *rec) {
  if (!rec) return;
  // The slot owns its DER. Resetting it afterwards makes a second clear harmless.
  delete[] rec->der;
  *rec = Sec_cert_slot{};
}

void Sec_cert_store::load_all() {
  // Each file on its own: a missing or broken one leaves its slot empty.
  load_cert_by_path(ca_, Ca_path, Ca_type);
  load_cert_by_path(cycle_, Cycle_time_path, Ca_type);
  for (const Slot_file &f : Slot_files) load_cert_by_path(slots_[f.slot], f.path, f.type);
  loaded_ = true;
}

int Sec_cert_store::load_cert_by_path(Sec_cert_slot &slot, const char *path, uint32_t type) {
  // (1)
  if (str_is_empty(path)) return -1;
  // Done before reading, so a failed reload leaves the slot empty and not with the old
  // certificate.
  clear_slot(&slot);
  // (2)
  kern::Cap_idx ds = kern::Cap_invalid;
  if (read_rom_file_ds(path, ds) != 0) {
    WY_LOG_ERR("read cert failed !\n");
    return -1;
  }
  // (3) The file's dataspace goes at the end in every case (7).
  struct Release {
    kern::Cap_idx &ds;
    ~Release() { free_capability(ds); }
  } release{ds};
  // Declared after `release`, so it is destroyed first: the region goes before the dataspace it
  // was attached from.
  Sec_region_holder region;
  void *addr = nullptr;
  uint64_t size = 0;
  if (attach_dataspace(ds, &addr, &size, region) != 0) {
    WY_LOG_ERR("attach dataspace failed !\n");
    return -1;
  }
  // The dataspace is whole pages: the file's own size bounds the DER.
  int64_t file_size = get_rom_file_size(path);
  if (file_size < 0 || uint64_t(file_size) > size) return -1;
  const auto *bytes = static_cast<const uint8_t *>(addr);

  // (4)
  if (file_size < int64_t(Length_prefix)) return 0;
  const uint8_t *der = bytes;
  uint64_t der_size = uint64_t(file_size);
  if (type == Length_prefixed_type) {
    uint32_t l;
    memcpy(&l, bytes, sizeof(l));
    // The subtraction cannot wrap, as files under 4 bytes have already returned. A 1000-byte file
    // may announce 4 to 996 bytes, if Sec_cert_der_max allows as much. A bad length returns 0 with
    // the slot left empty, so 0 alone does not mean a certificate was loaded.
    if (l < Length_prefix || l > Sec_cert_der_max || l > uint64_t(file_size) - Length_prefix) {
      WY_LOG_ERR("%s: certificate length %u out of bounds\n", path, l);
      return 0;
    }
    der = bytes + Length_prefix;
    der_size = l;
  }
  // (5)
  if (int r = verify_cert_valid(der, uint32_t(der_size), false); r != 0) {
    WY_LOG_ERR("Failed to parse %s, err:%d.\n", path, r);
    return r;
  }
  // (6)
  uint8_t *copy = new (std::nothrow) uint8_t[der_size];
  if (!copy) return -1;
  memcpy(copy, der, der_size);
  uint32_t hash_len = Sec_cert_hash_len;
  // The hash is written straight into the slot, so a failure has to reset it. No DER is attached
  // yet, so the reset loses no memory but `copy`, which is freed first.
  if (wy_digest(Sec_digest_sha256, copy, uint32_t(der_size), slot.hash, &hash_len) != 0) {
    WY_LOG_ERR("Calculate hash failed !\n");
    delete[] copy;
    slot = Sec_cert_slot{};
    return -1;
  }
  // (7)
  slot.der = copy;
  slot.der_size = uint32_t(der_size);
  slot.hash_len = hash_len;
  slot.type = type;
  return 0;
}

// Searches the numbered slots only, not the CA or cycle-time certificate; if two hold the same
// hash, the lower slot wins. Returns -1 for bad arguments or no match and -2 when memory runs out,
// with `out` untouched in both cases.
int Sec_cert_store::get_cert_by_hash(const uint8_t *hash, uint32_t len, Sec_cert_slot *out) const {
  if (len != Sec_cert_hash_len || !out || !hash || !loaded_) return -1;
  for (const Sec_cert_slot &s : slots_) {
    if (!s.der || s.hash_len != Sec_cert_hash_len || memcmp(s.hash, hash, len) != 0) continue;
    uint8_t *copy = new (std::nothrow) uint8_t[s.der_size];
    if (!copy) return -2;
    memcpy(copy, s.der, s.der_size);
    *out = s;
    out->hash_len = Sec_cert_hash_len;
    // Replaces the store's own pointer, just copied with the slot, so the caller's delete[] does
    // not free the store's bytes.
    out->der = copy;
    return 0;
  }
  return -1;
}

bool Sec_cert_store::is_dev_cert(const uint8_t *hash, uint32_t len) {
  return hash && len == Sec_cert_hash_len &&
         memcmp(hash, Secmgr_dev_cert_sha256, Sec_cert_hash_len) == 0;
}

bool Sec_cert_store::is_cert_valid(const uint8_t *hash, uint32_t len) {
  const Sec_verify_policy *policy = Sec_verify_policy::instance();
  if (!hash || len == 0 || !policy) return false;
  // Any other hash is accepted here without asking whether the store holds it; get_cert_by_hash
  // answers that.
  if (!is_dev_cert(hash, len)) return true;
  // The development certificate needs all three conditions. The cycle-time check comes last, as it
  // may read a file and turns on the process's time check.
  return policy->efuse_disabled() && policy->dev_cert_allowed() && check_cycle_time_cert();
}

bool Sec_cert_store::check_cycle_time_cert() {
  if (!loaded_) return false;
  // A load may return 0 and still leave the slot empty, for a file under 4 bytes. The null DER
  // then fails to parse below, and the answer is false.
  if (!cycle_.der && load_cert_by_path(cycle_, Cycle_time_path, Ca_type) != 0) return false;
  // Lives until the result has been computed, so the dates are checked with the flag on.
  Time_check_on on;
  return verify_cert_valid(cycle_.der, cycle_.der_size, true) == 0;
}
