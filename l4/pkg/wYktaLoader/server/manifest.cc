// The manifest scan of a TA image.
#include "manifest.h"

#include <cstring>

#include "elf_view.h"
#include "server.h"

namespace KtaLoader {

namespace {

constexpr uint64_t Record_header = 16;
constexpr uint64_t Version_end = offsetof(Ta_cfg, cfg_version) + sizeof(uint32_t);

// A temporary mapping of one segment, undone on every path.
class Segment {
 public:
  Segment(Ldr::Program_mem &mem, kern::Cap_idx image, uint64_t off, uint64_t len)
      : mem_(mem), p_(static_cast<const uint8_t *>(mem.attach_temporarily(image, off, len))) {}
  // A destructor is noexcept by default, so an error that left it would end the program.
  ~Segment() {
    try {
      mem_.detach_temporarily(p_);
    } catch (const Ldr::Error &) {
      // The mapping is gone already.
    }
  }
  Segment(const Segment &) = delete;
  Segment &operator=(const Segment &) = delete;
  const uint8_t *data() const { return p_; }

 private:
  Ldr::Program_mem &mem_;
  const uint8_t *p_;
};

}  // namespace

void scan_aux_records(const uint8_t *seg, uint64_t len, Ta_cfg &cfg) {
  uint64_t pos = 0;
  // pos never exceeds len, because a record longer than the rest ends the walk below; the unsigned
  // subtraction therefore cannot wrap.
  while (len - pos >= Record_header) {
    uint64_t type, rec_len;
    memcpy(&type, seg + pos, sizeof(type));
    memcpy(&rec_len, seg + pos + 8, sizeof(rec_len));
    if (type == 0 || rec_len == 0) return;
    if (type == Ta_cfg_record_type) {
      // Cleared before the size checks, so a truncated later record leaves a zero manifest and not
      // the earlier one.
      cfg = Ta_cfg{};
      uint64_t left = len - pos;
      if (left >= Version_end) {
        uint32_t version;
        memcpy(&version, seg + pos + offsetof(Ta_cfg, cfg_version), sizeof(version));
        // The size follows the version, not rec_len. With 84 bytes left, an 80-byte manifest is
        // copied, but an 88-byte one is not and cfg stays zero.
        uint64_t n = version == Ta_cfg_version_ext ? Ta_cfg_size_ext : Ta_cfg_size;
        if (left >= n) memcpy(&cfg, seg + pos, n);
      }
    }
    // Compared with the rest rather than by adding to pos, which a huge rec_len could overflow.
    if (rec_len > len - pos) return;
    pos += rec_len;
  }
}

Ta_cfg read_manifest(Ldr::Program_mem &mem, kern::Cap_idx image) {
  try {
    Ldr::Elf_view view(mem, image);
    if (!view.valid()) throw Runtime_error{kern::Err::Inval, "not an ELF binary"};
    // One cfg is carried through all segments, so the last manifest record in program header order
    // wins.
    Ta_cfg cfg{};
    for (unsigned i = 0; i < view.phnum(); ++i) {
      Ldr::Elf_phdr ph = view.phdr(i);
      if (ph.type != Ldr::Pt::L4_aux || ph.filesz == 0) continue;
      Segment seg(mem, image, ph.offset, ph.filesz);
      scan_aux_records(seg.data(), ph.filesz, cfg);
    }
    return cfg;
  } catch (const Ldr::Error &e) {
    // launch_ta reports the code and text of a Runtime_error; other types reach its catch-all,
    // which loses both.
    throw Runtime_error{e.code, e.text};
  }
}

}  // namespace KtaLoader
