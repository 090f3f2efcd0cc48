// The framework kernel's system calls, as a service program calls them.
//
// Every framework service is a process of its own; the framework kernel
// (fwkernel) holds what the kernel holds for all of them: the port registry,
// sessions, memory objects, IRQ lines, threads. A program reaches it through
// this library over a socket per thread, so that a call that blocks blocks
// only its own thread.
//
// Handles are small integers of the program's own table. A port is a socket
// on which the kernel hands over new channels; a channel is one end of a
// SOCK_SEQPACKET pair that the kernel made for its two peers: messages travel
// from program to program without passing the kernel. Each way of a channel
// holds 8 messages of at most 4096 bytes: a send takes a credit, and the
// receiver gives it back when it releases the message with `put_msg`.
//
// `wait` and `wait_any` report events as the kernel does: a bit set per
// condition, and the cookie set on the handle.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "fwk/types.h"

namespace fwk {

// --- ports, channels and events ------------------------------------------------------

// Event bits of `uevent.event`.
namespace Ev {
constexpr uint32_t Ready = 0x1;     // port: a client to accept; channel: connected
constexpr uint32_t Error = 0x2;
constexpr uint32_t Hup = 0x4;       // the peer has gone (messages before it stay readable)
constexpr uint32_t Msg = 0x8;       // a message not yet fetched with get_msg
constexpr uint32_t Send_unblocked = 0x10;  // a send failed for want of room; now there is room
}  // namespace Ev

struct uevent {
  uint32_t handle;
  uint32_t event;
  void *cookie;
};

struct ipc_msg_info {
  uint32_t len;
  uint32_t id;
};

// `connect` flags.
namespace Conn {
constexpr uint32_t Async = 0x1;         // return at once; readiness comes as Ev::Ready
constexpr uint32_t Wait_for_port = 0x2; // a port that does not exist yet is waited for
}  // namespace Conn

// `port_create` flags.
namespace Port {
constexpr uint32_t Allow_secure = 0x1;  // other framework programs may connect
constexpr uint32_t Allow_ns = 0x2;      // the normal world may connect
}  // namespace Port

constexpr uint32_t Max_port_name = 64;   // NUL included
constexpr uint32_t Max_msgs = 8;         // messages each way of a channel
constexpr uint32_t Max_msg_size = 4096;  // bytes of one message

int port_create(const char *name, uint32_t num_bufs, uint32_t buf_size, uint32_t flags);
int connect(const char *name, uint32_t flags);
int accept(int port, uuid_t *peer);
int close(int handle);
int set_cookie(int handle, void *cookie);
int wait(int handle, uevent *ev, uint32_t timeout_ms);
// < 0 error, 0 an event in *ev.
int wait_any(uevent *ev, uint32_t timeout_ms);
// 0 and the next message not yet fetched, or Err::No_msg.
int get_msg(int channel, ipc_msg_info *info);
// Bytes copied from `offset` of message `id` into the buffers.
int read_msg(int channel, uint32_t id, uint32_t offset, const iovec *iov, uint32_t niov);
int put_msg(int channel, uint32_t id);
// Bytes sent, or < 0 (Err::Queue_full when the peer holds 8 unreleased).
int send_msg(int channel, const iovec *iov, uint32_t niov);

// --- threads -------------------------------------------------------------------------

using thread_entry = void *(*)(void *arg);
// A thread is created suspended; `user_thread_resume` starts it.
int user_thread_create(uint64_t *thread, thread_entry entry, void *arg, uint32_t option);
int user_thread_resume(uint64_t *thread);
int user_thread_join(uint64_t *thread, uint32_t timeout_ms);

// --- time ----------------------------------------------------------------------------

int nanosleep(uint32_t clock_id, uint32_t flags, uint64_t ns);
int gettime(uint32_t clock_id, uint32_t flags, int64_t *ns);
// The virtual counter and its frequency (ticks per second).
uint64_t counter();
uint64_t counter_freq();

// --- DMA and interrupts --------------------------------------------------------------

namespace Dma {
constexpr uint32_t To_device = 0x1;
constexpr uint32_t From_device = 0x2;
constexpr uint32_t Bidirectional = 0x3;
constexpr uint32_t Multi_page = 0x4;
constexpr uint32_t Allow_ns = 0x10;
}  // namespace Dma

struct dma_pmem {
  uint64_t paddr;
  uint64_t size;
};
static_assert(sizeof(dma_pmem) == 16);

// Fills one entry per 4096-byte page of [buf, buf + size); the number of
// entries, or < 0.
int prepare_dma(void *buf, uint32_t size, uint32_t flags, dma_pmem *entries);
int finish_dma(void *buf, uint32_t size, uint32_t flags);

constexpr uint32_t Max_irq = 1019;
int request_irq(uint32_t irq, uint32_t flags);
int release_irq(uint32_t irq);
// 0 when a requested line fired, Err::Timed_out when the time ran out.
int wait_irq(uint32_t timeout_ms);

// --- kernel interfaces and the process -----------------------------------------------

// One call of ioctl family `family`: 0 on success; the kernel answers in the
// same record (layouts in fwk/abi.h).
int ioctl(uint32_t family, uint32_t op, void *record);

[[noreturn]] void panic(const char *why);
[[noreturn]] void exit(int status);

// One line of the program's log (the kernel collects it under the program's
// name). A newline is added when missing.
void log_line(const char *text, size_t len);

}  // namespace fwk
