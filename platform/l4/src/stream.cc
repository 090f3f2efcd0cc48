// The message stream over the message registers.
#include "kern/stream.h"

namespace kern {

namespace {
constexpr size_t Reg_bytes = Max_words * 8;
// Holds only for a power of two: 13 aligned to 8 gives 16.
size_t align_up(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }
}  // namespace

bool Ipc_stream::has(size_t len, size_t align) const {
  size_t p = align_up(rpos_, align);
  return p + len <= in_bytes();
}

// Bytes past the received words read as zero and rpos_ still advances, so a short message yields
// zeros rather than an error; has() tells beforehand.
void Ipc_stream::read(void *dst, size_t len, size_t align) {
  size_t p = align_up(rpos_, align);
  auto *out = static_cast<uint8_t *>(dst);
  const auto *mr = reinterpret_cast<const uint8_t *>(utcb()->mr);
  size_t limit = in_bytes();
  for (size_t i = 0; i < len; ++i) out[i] = p + i < limit ? mr[p + i] : 0;
  rpos_ = p + len;
}

// Returns the length the sender stated, which may exceed cap. The rest of dst is zeroed, so it
// ends in a NUL only when len is below cap.
uint64_t Ipc_stream::get_string(char *dst, size_t cap) {
  uint64_t len = get<uint64_t>();
  size_t p = rpos_;
  const auto *mr = reinterpret_cast<const uint8_t *>(utcb()->mr);
  size_t limit = in_bytes();
  for (size_t i = 0; i < cap; ++i) {
    uint8_t c = (i < len && p + i < limit) ? mr[p + i] : 0;
    if (dst) dst[i] = char(c);
  }
  // Moves past the whole string even if dst took less; the clamp keeps a huge length from wrapping
  // rpos_.
  rpos_ = p + (len < Reg_bytes ? size_t(len) : Reg_bytes);
  return len;
}

// Writes everything or nothing: on overflow wpos_ stays put and only the flag records it.
void Ipc_stream::write(const void *src, size_t len, size_t align) {
  size_t p = align_up(wpos_, align);
  if (p + len > Reg_bytes) {
    overflow_ = true;
    return;
  }
  auto *mr = reinterpret_cast<uint8_t *>(utcb()->mr);
  // Clears the alignment gap, so old register contents are not sent: from 5 to alignment 8, bytes
  // 5 to 7.
  for (size_t i = wpos_; i < p; ++i) mr[i] = 0;
  const auto *s = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < len; ++i) mr[p + i] = s[i];
  wpos_ = p + len;
}

void Ipc_stream::put_string(const char *s, size_t len) {
  put<uint64_t>(len);
  write(s, len, 1);
}

void Ipc_stream::put_cap(Cap_idx idx, uint8_t basic, uint8_t obj, bool grant) {
  if (items_ >= Max_rcv_caps) {
    overflow_ = true;
    return;
  }
  // Items wait in item_buf_ because their place, right behind the last word, is known only in
  // tag().
  item_buf_[2 * items_] = Item::Map | (grant ? Item::Grant : 0) | (obj & Rights::Obj_all);
  item_buf_[2 * items_ + 1] = Fpage::obj(idx, basic);
  ++items_;
}

void Ipc_stream::put_mem(uint64_t snd_base, uint64_t fpage, bool cached, bool grant) {
  if (items_ >= Max_rcv_caps) {
    overflow_ = true;
    return;
  }
  // Masking the base frees the low bits that carry the flags.
  item_buf_[2 * items_] = (snd_base & Item::Base_mask) | Item::Map | (grant ? Item::Grant : 0) |
                          (cached ? Item::Attr_cached : Item::Attr_uncached);
  item_buf_[2 * items_ + 1] = fpage;
  ++items_;
}

Msg_tag Ipc_stream::tag(int64_t label) {
  unsigned w = out_words();
  // Items that do not fit behind the words are not sent.
  unsigned n = items_;
  while (n && w + 2 * n > Max_words) --n;
  // Pad the last word.
  auto *mr = reinterpret_cast<uint8_t *>(utcb()->mr);
  for (size_t i = wpos_; i < size_t(w) * 8; ++i) mr[i] = 0;
  for (unsigned i = 0; i < 2 * n; ++i) utcb()->mr[w + i] = item_buf_[i];
  return Msg_tag(label, w, n);
}

}  // namespace kern
