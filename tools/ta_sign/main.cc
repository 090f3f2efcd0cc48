// wy_ta_sign: the TA signing tool of the build.
//
//   wy_ta_sign make-pki <dir>
//       the test PKI of a build tree (pki.cc)
//   wy_ta_sign sign --pki <dir> [--cert <name>] [--counter <n>] [--protocol 1|2]
//                   [--name <TA name>] [--encrypt] [--key-bits 128|192|256]
//                   [--unwrap-key <public PEM>] <image> <signed image>
//       signs a TA image after wy_ta_manifest (ta_sign.h): the certificate
//       <name> of the PKI (default key_custom0), counter 0, protocol 2 (the
//       type digest of the manifest's UUID; protocol 1: of --name);
//       --encrypt enciphers the body under a fresh content key of 128 bits
//       (or --key-bits) wrapped with the PKI's unwrap_key.pub.pem
//   wy_ta_sign show <signed image>
//       prints the image's trailer and encryption block
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ta_sign.h"

namespace {

int usage() {
  fprintf(stderr,
          "usage: wy_ta_sign make-pki <dir>\n"
          "       wy_ta_sign sign --pki <dir> [--cert <name>] [--counter <n>] [--protocol 1|2]\n"
          "                       [--name <TA name>] [--encrypt] [--key-bits 128|192|256]\n"
          "                       [--unwrap-key <public PEM>] <image> <signed image>\n"
          "       wy_ta_sign show <signed image>\n");
  return 2;
}

bool number(const char *s, long lo, long hi, long *out) {
  char *end = nullptr;
  long v = strtol(s, &end, 0);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int sign(int argc, char **argv) {
  tasign::Sign_options o;
  const char *in = nullptr, *out = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    long v = 0;
    if (a == "--pki" && has_value) o.pki = argv[++i];
    else if (a == "--cert" && has_value) o.cert = argv[++i];
    else if (a == "--counter" && has_value && number(argv[i + 1], INT32_MIN, INT32_MAX, &v)) {
      o.counter = int32_t(v);
      ++i;
    } else if (a == "--protocol" && has_value && number(argv[i + 1], 1, 2, &v)) {
      o.protocol = uint8_t(v);
      ++i;
    } else if (a == "--name" && has_value) o.ta_name = argv[++i];
    else if (a == "--encrypt") o.encrypt = true;
    else if (a == "--key-bits" && has_value && number(argv[i + 1], 128, 256, &v) && v % 64 == 0) {
      o.key_bytes = unsigned(v / 8);
      ++i;
    } else if (a == "--unwrap-key" && has_value) o.unwrap_pub = argv[++i];
    else if (a.rfind("--", 0) != 0 && !in) in = argv[i];
    else if (a.rfind("--", 0) != 0 && !out) out = argv[i];
    else return usage();
  }
  if (!in || !out || o.pki.empty()) return usage();
  tasign::Bytes elf, image;
  if (!tasign::read_file(in, &elf)) {
    fprintf(stderr, "wy_ta_sign: cannot read %s\n", in);
    return 1;
  }
  std::string e = tasign::sign_image(elf, o, &image);
  if (e.empty() && !tasign::write_file(out, image.data(), image.size(), 0644)) e = std::string("cannot write ") + out;
  if (!e.empty()) {
    fprintf(stderr, "wy_ta_sign: %s: %s\n", in, e.c_str());
    return 1;
  }
  return 0;
}

int show(const char *path) {
  tasign::Bytes image;
  if (!tasign::read_file(path, &image)) {
    fprintf(stderr, "wy_ta_sign: cannot read %s\n", path);
    return 1;
  }
  fputs(tasign::describe(image).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  if (!strcmp(argv[1], "make-pki") && argc == 3) return tasign::make_pki(argv[2]);
  if (!strcmp(argv[1], "sign")) return sign(argc, argv);
  if (!strcmp(argv[1], "show") && argc == 3) return show(argv[2]);
  return usage();
}
