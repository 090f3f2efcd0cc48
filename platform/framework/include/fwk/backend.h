// Where the system calls of fwk/sys.h go: the host's framework kernel by
// default, or a test's in-process fake. A program never changes it.
#pragma once

#include "fwk/sys.h"

namespace fwk {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual int port_create(const char *name, uint32_t num, uint32_t size, uint32_t flags) = 0;
  virtual int connect(const char *name, uint32_t flags) = 0;
  virtual int accept(int port, uuid_t *peer) = 0;
  virtual int close(int h) = 0;
  virtual int set_cookie(int h, void *cookie) = 0;
  virtual int wait(int h, uevent *ev, uint32_t ms) = 0;
  virtual int wait_any(uevent *ev, uint32_t ms) = 0;
  virtual int get_msg(int ch, ipc_msg_info *info) = 0;
  virtual int read_msg(int ch, uint32_t id, uint32_t offset, const iovec *iov, uint32_t niov) = 0;
  virtual int put_msg(int ch, uint32_t id) = 0;
  virtual int send_msg(int ch, const iovec *iov, uint32_t niov) = 0;
  virtual int user_thread_create(uint64_t *t, thread_entry entry, void *arg, uint32_t option) = 0;
  virtual int user_thread_resume(uint64_t *t) = 0;
  virtual int user_thread_join(uint64_t *t, uint32_t ms) = 0;
  virtual int nanosleep(uint32_t clock_id, uint32_t flags, uint64_t ns) = 0;
  virtual int gettime(uint32_t clock_id, uint32_t flags, int64_t *ns) = 0;
  virtual uint64_t counter() = 0;
  virtual int prepare_dma(void *buf, uint32_t size, uint32_t flags, dma_pmem *entries) = 0;
  virtual int finish_dma(void *buf, uint32_t size, uint32_t flags) = 0;
  virtual int request_irq(uint32_t irq, uint32_t flags) = 0;
  virtual int release_irq(uint32_t irq) = 0;
  virtual int wait_irq(uint32_t ms) = 0;
  virtual int ioctl(uint32_t family, uint32_t op, void *record) = 0;
  // May return (a test's fake); the caller then ends the process.
  virtual void panic(const char *why) = 0;
  virtual void exit(int status) = 0;
  virtual void log_line(const char *text, size_t len) = 0;
};

Backend *backend();
// Null restores the host's.
void set_backend(Backend *b);

}  // namespace fwk
