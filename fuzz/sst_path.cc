// The storage server's reading of a client's path (sst_vfs_path): any
// bytes as the string of a file operation. What it accepts must lie below
// the storage directory, fit its buffer, hold no ".." component and, where
// images are guarded, not begin with "ta".
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "sst_vfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wyfuzz::Input in(data, size);
  const bool guard = in.get<uint8_t>() & 1;
  std::vector<uint8_t> bytes = in.rest();
  // As sst_get_string leaves it: at most 504 bytes and a terminator.
  Sst_string s;
  s.len = bytes.size() < Sst_string::Max ? bytes.size() : Sst_string::Max;
  if (s.len) memcpy(s.s, bytes.data(), s.len);
  s.s[s.len] = '\0';
  char full[Sst_vfs_path_buffer];
  if (!sst_vfs_path(s, guard, full)) return 0;
  const std::string p(full);
  const std::string root = SST_VFS_ROOT;
  if (p.size() >= sizeof(full) || p.compare(0, root.size(), root) != 0) abort();
  // Components of the client's part, empty and "." dropped.
  bool first = true;
  for (size_t at = root.size(); at <= p.size();) {
    size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    const std::string c = p.substr(at, end - at);
    if (c == "..") abort();
    if (!c.empty() && c != ".") {
      if (first && guard && c == "ta") abort();
      first = false;
    }
    at = end + 1;
  }
  return 0;
}
