// The framework kernel's socket protocols, shared by the kernel, the
// system-call library and the normal-world client.
//
// System calls: every thread of a program has a SOCK_SEQPACKET connection of
// its own to the kernel; one request, one reply:
//
//   request:  | Req (40 bytes) | payload (len bytes) |
//   reply:    | Rep (24 bytes) | body: nmaps x Map | nunmaps x Unmap | payload |
//             + descriptors (SCM_RIGHTS): those the Maps name (one per
//               region), then the call's own (a channel, a port), then a
//               memfd holding the payload (request) or the body (reply)
//               when the Big flag is set
//
// A payload or body longer than Inline_max travels in a memfd instead (Big
// flag), so that a long page list, or the mapping of a long one, never
// meets the socket's message limit.
//
// Map and Unmap are the kernel's instructions to the library: the objects a
// call maps into the program (heap, queried memory, named areas, device
// pages) are mapped by the library at the address the kernel chose, from
// the physical region's memfd; what the kernel takes back is unmapped at the
// program's next call.
#pragma once

#include <cstdint>

#include "fwk/types.h"

namespace fwk::wire {

enum class Call : uint32_t {
  New_conn = 1,      // -> a fresh connection for another thread (descriptor)
  Port_create,       // a: num, b: size, c: flags, payload: name -> port socket
  Port_close,        // x: port id
  Connect,           // c: flags, payload: name -> channel end
  Thread_create,     // c: option -> thread handle
  Thread_started,    // x: handle; blocks until the thread is resumed
  Thread_resume,     // x: handle
  Thread_exit,       // x: handle
  Thread_join,       // x: handle, a: timeout ms
  Prepare_dma,       // x: va, a: size, b: flags -> payload: dma_pmem entries
  Finish_dma,        // x: va, a: size, b: flags
  Request_irq,       // a: line, b: flags
  Release_irq,       // a: line
  Wait_irq,          // a: timeout ms
  Ioctl,             // a: family, b: op, payload: record + its buffers
  Panic,             // payload: the reason
  // The normal world's calls (on the kernel's normal-world socket).
  Nw_connect = 100,  // c: flags, payload: name -> channel end
  Nw_dram,           // -> the normal-world DRAM memfd; x: pa, y: size in the reply
  // The normal world places a thread of the program serving a port
  // (payload: the port's name): x: the thread, or a SEMA_GET answer;
  // a: the cpu word; b: Nw_resume_thread or Nw_raise_sema.
  Nw_thread_cpu = 110,
};
enum : uint32_t { Nw_resume_thread = 0, Nw_raise_sema = 1 };
// In a SEMA_GET answer (and Nw_thread_cpu's x): a semaphore, not a thread.
constexpr uint64_t Nw_sema_ref = 1ull << 63;

struct Req {
  uint32_t call;
  uint32_t a, b, c;
  uint64_t x, y;
  uint32_t len;    // payload bytes
  uint32_t flags;  // Big: payload in a memfd
};
static_assert(sizeof(Req) == 40);

struct Rep {
  int64_t result;
  uint32_t len;  // payload bytes
  uint32_t nmaps, nunmaps;
  uint16_t nfds;   // the call's own descriptors (not counting Map's or Big)
  uint16_t flags;  // Big
};
static_assert(sizeof(Rep) == 24);

constexpr uint32_t Big = 1;
constexpr uint32_t Inline_max = 16384;
// The most the kernel accepts as one payload.
constexpr uint32_t Payload_max = 1u << 20;

struct Map {
  uint64_t va, len, offset;  // offset into the descriptor
  uint32_t fd;               // index among the reply's descriptors
  uint32_t prot;             // PROT_* bits
};
static_assert(sizeof(Map) == 32);

struct Unmap {
  uint64_t va, len;
};
static_assert(sizeof(Unmap) == 16);

// The most Map (and Unmap) instructions of one reply: one per page of the
// longest page list, and more.
constexpr uint32_t Max_maps = 1u << 17;

// Port socket: the kernel hands each new channel to the port's owner as
// | Port_msg | + the channel end (SCM_RIGHTS).
struct Port_msg {
  uuid_t peer;
};
static_assert(sizeof(Port_msg) == 16);

// Start-up of a program: the environment names its boot connection (the
// socket on which New_conn is asked) and its heap mapping.
constexpr const char *Boot_env = "HTEE_BOOT_FD";     // descriptor number
constexpr const char *Heap_env = "HTEE_HEAP";        // "fd,offset,size,va"
constexpr const char *Stack_env = "HTEE_STACK_MIN";  // bytes
// The instance's directory (--dir), handed to every program.
constexpr const char *Kernel_dir_env = "HTEE_KERNEL_DIR";
// The window of program addresses the kernel maps objects at: below
// 0x7fff8000, which the sanitizer build reserves, and below 4 GiB, as every
// address that reaches a 32-bit field must be.
constexpr uint64_t Window_lo = 0x40000000;
constexpr uint64_t Window_hi = 0x7ff00000;

}  // namespace fwk::wire
