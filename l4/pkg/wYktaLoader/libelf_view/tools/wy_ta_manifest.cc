// wy_ta_manifest <image>: adds the manifest program header to a TA image
// that the build has just linked (see ta_image.h).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ta_image.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <TA image>\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  std::vector<uint8_t> elf;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
      return 1;
    }
    elf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string err = Ldr::ta_image_add_manifest(elf);
  if (!err.empty()) {
    fprintf(stderr, "%s: %s: %s\n", argv[0], path.c_str(), err.c_str());
    return 1;
  }
  // Written beside the image and renamed over it, so that a failed write
  // leaves no half image.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(elf.data()), std::streamsize(elf.size()));
    if (!out) {
      fprintf(stderr, "%s: cannot write %s\n", argv[0], tmp.c_str());
      std::remove(tmp.c_str());
      return 1;
    }
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) chmod(tmp.c_str(), st.st_mode & 07777);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "%s: cannot replace %s\n", argv[0], path.c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
