// wy_make_cert --key <key.pem> --cert <cert.pem> [--subject <name>]
//
// Makes an RSA-2048 key pair and a self-signed X.509 certificate of its
// public key, both PEM. The build makes the storage server's "rom/log.crt"
// with it; the private key stays in the build tree, where the tests read it
// to decipher the enciphered log key. When both files are already there
// they are kept, so that the pair stays one pair across builds.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool write_file(const std::string &path, const unsigned char *data, mode_t mode) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  chmod(path.c_str(), mode);
  size_t n = strlen(reinterpret_cast<const char *>(data));
  bool ok = fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

int fail(const char *what, int r) {
  fprintf(stderr, "wy_make_cert: %s failed (%d)\n", what, r);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string key_path, cert_path, subject = "CN=wYsst log key,O=Dravik test";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--key")) key_path = argv[i + 1];
    else if (!strcmp(argv[i], "--cert")) cert_path = argv[i + 1];
    else if (!strcmp(argv[i], "--subject")) subject = argv[i + 1];
  }
  if (key_path.empty() || cert_path.empty() || argc % 2 == 0) {
    fprintf(stderr, "usage: wy_make_cert --key <key.pem> --cert <cert.pem> [--subject <name>]\n");
    return 2;
  }
  if (access(key_path.c_str(), R_OK) == 0 && access(cert_path.c_str(), R_OK) == 0) return 0;

  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context key;
  mbedtls_x509write_cert crt;
  mbedtls_mpi serial;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&key);
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi_init(&serial);
  std::vector<unsigned char> pem(16384);
  int r;
  const char pers[] = "wy_make_cert";
  if ((r = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                 reinterpret_cast<const unsigned char *>(pers), sizeof(pers) - 1)))
    return fail("seeding the generator", r);
  if ((r = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA))) ||
      (r = mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), mbedtls_ctr_drbg_random, &drbg, 2048, 65537)))
    return fail("making the RSA key", r);
  if ((r = mbedtls_pk_write_key_pem(&key, pem.data(), pem.size())))
    return fail("writing the key", r);
  if (!write_file(key_path, pem.data(), 0600)) return fail(key_path.c_str(), -1);

  mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&crt, &key);
  mbedtls_x509write_crt_set_issuer_key(&crt, &key);
  if ((r = mbedtls_x509write_crt_set_subject_name(&crt, subject.c_str())) ||
      (r = mbedtls_x509write_crt_set_issuer_name(&crt, subject.c_str())) ||
      (r = mbedtls_mpi_lset(&serial, 1)) || (r = mbedtls_x509write_crt_set_serial(&crt, &serial)) ||
      (r = mbedtls_x509write_crt_set_validity(&crt, "20240101000000", "20991231235959")) ||
      (r = mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1)))
    return fail("describing the certificate", r);
  memset(pem.data(), 0, pem.size());
  if ((r = mbedtls_x509write_crt_pem(&crt, pem.data(), pem.size(), mbedtls_ctr_drbg_random, &drbg)))
    return fail("signing the certificate", r);
  if (!write_file(cert_path, pem.data(), 0644)) return fail(cert_path.c_str(), -1);

  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  mbedtls_pk_free(&key);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return 0;
}
