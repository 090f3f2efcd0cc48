// The IPC record: call, send, wait, the wait loop, gates.
//
// Request image in the message registers (wy_sys_ipc_call, wy_sys_ipc_send
// and the replies of wy_sys_ipc_wait_loop):
//   byte 0 data_len | byte 1 cap_len | data from byte 2 | capability items
// Reply image that wy_sys_ipc_call reads back:
//   byte 0 data_len | byte 1 cap_len | bytes 2-3 padding | data from byte 4
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "sys_internal.h"
#include "wy_sys.h"

namespace {

// Carries small data records between threads as byte images in the calling thread's message
// registers. put_image packs the record for a call, a send and the loop's reply; a call unpacks
// its answer with take_reply, which expects the data at a different offset. The registers are
// shared by successive IPCs, so an image is built just before its IPC and an answer is read before
// the next one. Labels are shifted left by two when a gate is bound and right by two when a
// message arrives, so both sides see the caller's own value.
constexpr size_t Request_data_at = 2;
constexpr size_t Reply_data_at = 4;
constexpr uint64_t Ipc_timeout_2s_us = 2000000;

// Rounds up to whole 8-byte words: 11 bytes take 2 words, 16 bytes also 2.
unsigned words_for(size_t bytes) { return unsigned((bytes + 7) / 8); }

// Writes the record's image into the message registers; returns the words.
unsigned put_image(const wy_sys_ipc_msg *msg) {
  kern::Utcb *u = kern::utcb();
  size_t bytes = Request_data_at + msg->data_len;
  unsigned words = words_for(bytes);
  // Clears whole words, so the bytes behind the data do not carry old register contents to the
  // receiver. With data_len 9 the image is 11 bytes in 2 words, and the last 5 bytes go out as 0.
  memset(u->mr, 0, words * 8);
  auto *img = reinterpret_cast<uint8_t *>(u->mr);
  img[0] = msg->data_len;
  img[1] = msg->cap_len;
  // The length is not checked here; callers must have bounded data_len by MAX_DATA_LEN first.
  memcpy(img + Request_data_at, msg->data, msg->data_len);
  return words;
}

// Reads a reply image (data from byte 4) into the record's data.
void take_reply(wy_sys_ipc_msg *msg, unsigned reply_words) {
  const auto *img = reinterpret_cast<const uint8_t *>(kern::utcb()->mr);
  size_t avail = size_t(reply_words) * 8;
  size_t n = 0;
  // A reply of 0 words leaves n at 0, so a stale length byte in the registers is not used.
  if (avail > Reply_data_at) {
    n = img[0];
    if (n > MAX_DATA_LEN) n = MAX_DATA_LEN;
    // The claimed length is also held to what arrived: one word is 8 bytes, 4 of them header, so a
    // claim of 100 copies 4.
    if (n > avail - Reply_data_at) n = avail - Reply_data_at;
  }
  memset(msg->data, 0, sizeof(msg->data));
  memcpy(msg->data, img + Reply_data_at, n);
}

// Gives back the receive slots of a call. The record's entries become invalid and the receive
// count 0, so that neither the caller nor a later IPC uses a freed slot.
void release_msg_caps(wy_sys_ipc_msg *msg, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    kern::cap_free(msg->caps[i]);
    msg->caps[i] = kern::Cap_invalid;
  }
  kern::utcb()->rcv.ncaps = 0;
}

bool target_ok(wy_cap_t cap) { return !kern::cap_is_invalid(cap) && kern::cap_valid(cap); }

}  // namespace

extern "C" int wy_sys_ipc_call(wy_cap_t cap, wy_sys_ipc_msg *msg, uint32_t timeout) {
  // (1) Arguments.
  if (!msg || msg->data_len > MAX_DATA_LEN || msg->cap_len > MAX_CAP_LEN) {
    wysys::print("Bad argument ");
    return WY_SYS_ERR_BAD_ARG;
  }
  if (!target_ok(cap)) {
    wysys::print("Invalid target capability");
    return WY_SYS_ERR_BAD_CAP;
  }
  if (timeout != WY_SYS_IPC_TIMEOUT_2S && timeout != WY_SYS_IPC_TIMEOUT_NEVER) {
    wysys::print("Bad argument ");
    return WY_SYS_ERR_BAD_ARG;
  }

  // (2) Receive windows for capabilities, in fresh slots.
  kern::Utcb *u = kern::utcb();
  unsigned count = msg->cap_len;
  for (unsigned i = 0; i < count; ++i) {
    // In a call the record's capabilities are receive slots, not something to send: whatever the
    // caller had in the first cap_len entries is overwritten.
    msg->caps[i] = kern::cap_alloc();
    u->rcv.caps[i] = msg->caps[i];
  }
  u->rcv.ncaps = uint8_t(count);

  // (3) The image, label 0, no items.
  bool limited = timeout == WY_SYS_IPC_TIMEOUT_2S;
  kern::Timeout to = limited ? kern::timeout_us(Ipc_timeout_2s_us) : kern::Timeout_never;
  kern::Msg_tag t = kern::ipc_call(cap, kern::Msg_tag(0, put_image(msg)), to);

  // (4) IPC failure.
  if (t.has_error() && u->error != 0) {
    // Copied before the clean-up and the prints, so the reported code does not depend on what they
    // do to the thread's control block.
    uint64_t code = u->error;
    if (count) release_msg_caps(msg, count);
    if (!limited) {
      wysys::print("[%s][%d]--sent message fail.[system code] = %d\n", __func__, __LINE__,
                   int(code));
      return WY_SYS_ERR_IPC;
    }
    wysys::print("[%s][%d]--sent message is error :error = %d\n", __func__, __LINE__, int(code));
    if (code == kern::Ipc_err::Rcv_timeout) {
      wysys::print("[%s][%d]Sent message timeout [system code %d] \n", __func__, __LINE__,
                   int(code));
      return WY_SYS_ERR_IPC_TIMEOUT;
    }
    return WY_SYS_ERR_IPC;
  }

  // (5) Success: the reply's data into the record.
  unsigned reply_words = t.words;
  take_reply(msg, reply_words);
  if (count) {
    wysys::print("[%s][%d] [Warnings]cap len is Not Equal with sent cap len\n", __func__, __LINE__);
    release_msg_caps(msg, count);
  }
  // The lengths are cleared even though data now holds the answer; the caller has to know the
  // answer's size from its own protocol.
  msg->data_len = 0;
  msg->cap_len = 0;
  return WY_SYS_OK;
}

extern "C" int wy_sys_ipc_send(wy_cap_t cap, wy_sys_ipc_msg *msg, uint32_t timeout) {
  if (!target_ok(cap)) {
    wysys::print("Invalid target capability");
    return WY_SYS_ERR_BAD_CAP;
  }
  if (!msg || msg->data_len > MAX_DATA_LEN) {
    wysys::print("Invalid arguement");
    return WY_SYS_ERR_BAD_ARG;
  }
  // The time-out goes to the kernel as it is, unlike in wy_sys_ipc_call, which accepts two named
  // values and translates them.
  kern::Msg_tag t = kern::ipc_send(cap, kern::Msg_tag(0, put_image(msg)), timeout);
  if (t.has_error() && kern::utcb()->error != 0) {
    wysys::print("[%s][%d] ipc sent fail [system code %d]\n", __func__, __LINE__,
                 int(kern::utcb()->error));
    return WY_SYS_ERR_IPC;
  }
  return WY_SYS_OK;
}

extern "C" int wy_sys_ipc_wait(uint32_t timeout, wy_sys_ipc_msg *msg, uint64_t *label) {
  if (!msg || !label) return WY_SYS_ERR_BAD_ARG;
  uint64_t l = 0;
  kern::Msg_tag t = kern::ipc_wait(&l, timeout);
  if (t.has_error() && kern::utcb()->error != 0) {
    wysys::print("[%s][%d] ipc wait fail [system code %d]\n", __func__, __LINE__,
                 int(kern::utcb()->error));
    return WY_SYS_ERR_IPC;
  }
  // The message itself stays in the registers; msg->data is not filled, and the caller must read
  // the registers before its next IPC.
  msg->data_len = 0;
  *label = l >> 2;
  return WY_SYS_OK;
}

extern "C" void wy_sys_ipc_wait_loop(int (*handler)(uint64_t label, wy_sys_ipc_msg *reply)) {
  // (1) One reply record for the life of the loop.
  auto *reply = static_cast<wy_sys_ipc_msg *>(calloc(1, sizeof(wy_sys_ipc_msg)));
  kern::Utcb *u = kern::utcb();
  uint64_t label = 0;
  kern::Msg_tag t = kern::ipc_wait(&label, kern::Timeout_never);
  for (;;) {
    // (2) A failed wait or reply-and-wait: wait again.
    if (t.has_error() && u->error != 0) {
      wysys::print("reply loop: error: %x\n", unsigned(u->error));
      t = kern::ipc_wait(&label, kern::Timeout_never);
      continue;
    }
    // (3) The handler reads the request from the registers.
    reply->data_len = 0;
    // The lengths alone are reset between rounds. Data and capability entries keep the previous
    // reply's contents, so the handler must fill every byte and entry it counts.
    reply->cap_len = 0;
    int r = handler(label >> 2, reply);
    // (4) No reply for a refused request.
    if (r != 0) {
      wysys::print("Ipc event error[%d] \n", r);
      t = kern::ipc_wait(&label, kern::Timeout_never);
      continue;
    }
    // (5) The reply image, capabilities as map items, then wait again.
    if (reply->cap_len > MAX_CAP_LEN) {
      wysys::print("[%s][%d] [warning]cap len [%d] >  MAX_CAP_LEN \n", __func__, __LINE__,
                   reply->cap_len);
      // Cut before put_image runs, because the image's byte 1 and the item count in the tag must
      // agree.
      reply->cap_len = MAX_CAP_LEN;
    }
    if (reply->data_len > MAX_DATA_LEN) {
      wysys::print("[%s][%d]  [warning] data len [%d] >  MAX_DATA_LEN \n", __func__, __LINE__,
                   reply->data_len);
      reply->data_len = MAX_DATA_LEN;
    }
    // This overwrites the request, which the handler must have finished reading. The map items
    // follow the image at two words each: with 2 data bytes the image is 1 word, and the first
    // item takes words 1 and 2.
    unsigned words = put_image(reply);
    for (unsigned i = 0; i < reply->cap_len; ++i)
      kern::put_cap_item(words + 2 * i, reply->caps[i], kern::Rights::RWS, kern::Rights::Obj_all);
    t = kern::ipc_reply_and_wait(kern::Msg_tag(0, words, reply->cap_len), &label,
                                 kern::Timeout_never);
  }
}

extern "C" int wy_sys_ipc_gate_bind(wy_cap_t gate, wy_cap_t thread, uint64_t label) {
  if (!target_ok(thread)) {
    wysys::print("[%s][%d] ec cap is error\n", __func__, __LINE__);
    return WY_SYS_ERR_BAD_CAP;
  }
  if (!target_ok(gate)) {
    wysys::print("[%s][%d] ipc cap invalid\n", __func__, __LINE__);
    return WY_SYS_ERR_BAD_CAP;
  }
  // The shift drops the label's top two bits, so a label must fit in 62 bits. 0x21 is bound as
  // 0x84 and comes back from a wait as 0x21.
  long r = kern::gate_bind(gate, thread, label << 2);
  if (r != 0) {
    wysys::print("[%s][%d] bind ipc fail[system code %ld]\n", __func__, __LINE__, r);
    return WY_SYS_ERR_KERNEL;
  }
  return WY_SYS_OK;
}

extern "C" int wy_sys_ipc_gate_create(wy_cap_t thread, uint64_t label, wy_cap_t *gate) {
  if (!gate) {
    wysys::print("[%s][%d] parameter  invalid\n", __func__, __LINE__);
    return WY_SYS_ERR_BAD_ARG;
  }
  if (kern::cap_is_invalid(thread)) {
    wysys::print("[%s][%d] thread cap is invalid\n", __func__, __LINE__);
    return WY_SYS_ERR_BAD_CAP;
  }
  kern::Cap_idx slot = kern::cap_alloc();
  // Running out of slots takes the same failure path as a kernel refusal. *gate is written on
  // success alone, and the slot then belongs to the caller.
  long r = kern::cap_is_invalid(slot) ? kern::Err::Nomem
                                      : kern::create_gate_bound(slot, thread, label << 2);
  if (r != 0) {
    wysys::print("[%s][%d]create ipc gate failed [system code %ld] \n", __func__, __LINE__, r);
    if (!kern::cap_is_invalid(slot)) kern::cap_free(slot);
    return WY_SYS_ERR_KERNEL;
  }
  *gate = slot;
  return WY_SYS_OK;
}
