// Internal object model of the microkernel stand-in.
//
// Every capability slot holds a shared pointer to a kernel object. Objects
// that the host kernel keeps (sockets, eventfds, memfds, pidfds) own their
// file descriptors through Fd. Objects the layer answers inside the process
// (the own task, the factory, semaphores, ...) implement invoke(); gates and
// threads are reached through sockets (ipc.cc).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kern/types.h"

namespace kern {

// ---------------------------------------------------------------------------
// File descriptor owner
// ---------------------------------------------------------------------------

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  Fd dup() const;

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Objects on the wire
// ---------------------------------------------------------------------------

// A capability as it travels between tasks (with its file descriptors in
// the same message). 48 bytes.
struct Wire_cap {
  uint8_t type;    // Obj_type
  uint8_t rights;  // rights the receiver gets
  uint8_t nfds;    // descriptors that belong to this capability
  uint8_t flags;
  uint32_t pad;
  uint64_t a, b, c, d;  // type-specific
  uint64_t e;
};
static_assert(sizeof(Wire_cap) == 48);

struct Fd_list {
  std::vector<int> fds;  // borrowed descriptors to pass
};

// ---------------------------------------------------------------------------
// Kernel objects
// ---------------------------------------------------------------------------

struct Kobj {
  virtual ~Kobj() = default;
  virtual Obj_type type() const = 0;

  // Answers an invocation inside this process. The default: no such
  // protocol.
  virtual Msg_tag invoke(Cap_idx self, uint8_t rights, Msg_tag tag, Utcb *u, Timeout to);

  // Writes what a receiver needs; false when the object cannot travel.
  virtual bool marshal(Wire_cap &w, Fd_list &fds, uint8_t rights) const;

  // Revocation by the task that made the object (cap_free).
  virtual void destroy() {}

  // True for objects that are reached over sockets (gates, threads).
  virtual bool remote() const { return false; }

  bool owner = false;  // this task made the object
};

using Kobj_ptr = std::shared_ptr<Kobj>;

// Rebuilds an object from its wire form; takes ownership of fds[0..nfds).
Kobj_ptr unmarshal(const Wire_cap &w, const int *fds);

// Makes a fresh instance of a task-local object type (factory, own task,
// memory allocator, ...) for this process.
Kobj_ptr make_local(Obj_type t);

// An object answered in process (the factory, the ROM namespace) puts what
// it made into the caller's first receive slot as if a map item had
// arrived, at item position `pos` of the reply; false without a slot.
bool reply_cap(Utcb *u, unsigned pos, Kobj_ptr o, uint8_t rights);

// ---------------------------------------------------------------------------
// Capability table
// ---------------------------------------------------------------------------

Kobj_ptr cap_get(Cap_idx idx, uint8_t *rights = nullptr);
void cap_set(Cap_idx idx, Kobj_ptr obj, uint8_t rights);
// Allocates a slot and places obj in it; Cap_invalid when full.
Cap_idx cap_install(Kobj_ptr obj, uint8_t rights);

// ---------------------------------------------------------------------------
// Gates (ipc.cc)
// ---------------------------------------------------------------------------

struct Conn_pool;

// An IPC gate as one task holds it: the send end of its doorbell socket
// and, for holders that may bind it, the receive end. Callers reach the
// binder over a connection of their own, set up once through the doorbell.
struct Gate_obj : Kobj {
  Fd tx;
  Fd rx;
  uint64_t id = 0;  // identity of the gate (inode of the doorbell's receive end)
  std::shared_ptr<Conn_pool> pool;

  Gate_obj();
  ~Gate_obj() override;
  // Joins the task's pool of connections to the gate of `tx`.
  void attach_pool();
  Obj_type type() const override { return Obj_type::Gate; }
  bool marshal(Wire_cap &w, Fd_list &fds, uint8_t rights) const override;
  void destroy() override;
  bool remote() const override { return true; }
};

// A thread capability: a gate that the layer binds to the thread with label
// 0, so that a send to it arrives at the thread's open or closed wait.
struct Thread_obj : Gate_obj {
  uint64_t tid = 0;
  Obj_type type() const override { return Obj_type::Thread; }
  bool marshal(Wire_cap &w, Fd_list &fds, uint8_t rights) const override;
};

// Makes a new gate (socket pair) owned by this task.
std::shared_ptr<Gate_obj> new_gate();

// Binds a gate to a thread of this process (by the thread's object).
long bind_gate(const std::shared_ptr<Gate_obj> &g, const std::shared_ptr<Thread_obj> &t,
               uint64_t label);

// Sends to an object directly (the layer's own messages, e.g. exit signals).
Msg_tag send_to(const Kobj_ptr &obj, uint8_t rights, Msg_tag tag, Timeout to);

// ---------------------------------------------------------------------------
// Memory (mem.cc)
// ---------------------------------------------------------------------------

struct Ds_obj : Kobj {
  Fd fd;              // memfd (or the physical region's descriptor)
  uint64_t fd_off = 0;  // where the dataspace starts in fd
  uint64_t size = 0;
  unsigned flags = 0;
  uint64_t phys = 0;  // physical base of a contiguous or physical dataspace
  uint64_t pool_pages = 0;  // pages taken from the contiguous pool

  ~Ds_obj() override;
  Obj_type type() const override { return Obj_type::Dataspace; }
  Msg_tag invoke(Cap_idx self, uint8_t rights, Msg_tag tag, Utcb *u, Timeout to) override;
  bool marshal(Wire_cap &w, Fd_list &fds, uint8_t rights) const override;
  void destroy() override;
};

// Memory on the wire: a shared page range (memfd), a copy of another
// task's pages (its /proc/self/mem and the address) or physical memory.
struct Wire_mem {
  uint8_t kind;  // Mem_shared, Mem_copy or Mem_phys
  uint8_t rights;
  uint8_t cached;
  uint8_t pad[5];
  uint64_t offset;  // in the memfd, or the address in the owner
  uint64_t size;
  uint64_t phys;    // physical address of the first byte, 0 if none
};
static_assert(sizeof(Wire_mem) == 32);
constexpr uint8_t Mem_shared = 1;
constexpr uint8_t Mem_copy = 2;
// Physical memory over several pieces (phys_add_piece): `phys` and `size`
// say which; no descriptor travels, the receiver maps it from its own
// physical map.
constexpr uint8_t Mem_phys = 3;

// Sender side of a memory item: finds what backs [addr, addr+size).
bool mem_marshal(uint64_t addr, uint64_t size, uint8_t rights, Wire_mem &w, Fd &fd);
// Grant: the sender's pages go.
void mem_grant_done(uint64_t addr, uint64_t size);
// Receiver side: maps the item at dest. Takes ownership of fd.
bool mem_receive(uint64_t dest, const Wire_mem &w, int fd);

// Physical memory: the descriptor of the region and its base.
struct Phys_backing {
  int fd = -1;
  uint64_t base = 0;
  uint64_t size = 0;
};
bool phys_backing(uint64_t pa, uint64_t len, Phys_backing &out);
// Maps physical memory at a fixed address of this process.
bool phys_map_at(uint64_t dest, uint64_t pa, uint64_t size, bool writable, bool cached);
// The same with memory-item rights (Mem_rights::R, W); a range over several
// pieces becomes one mapping of each.
bool phys_map_rights(uint64_t dest, uint64_t pa, uint64_t size, uint8_t rights);

// Contiguous pool (shared by the whole system through the state page).
uint64_t pool_alloc(uint64_t pages);  // physical address, 0 if none
void pool_free(uint64_t pa, uint64_t pages);

// Boot handover of the physical map.
struct Phys_wire {
  char name[32];
  uint64_t base, size;
  uint8_t kind;
  uint8_t pad[7];
};
static_assert(sizeof(Phys_wire) == 56);
void phys_export(std::vector<Phys_wire> &out, std::vector<int> &fds);
void phys_import(const Phys_wire &w, int fd);

// ---------------------------------------------------------------------------
// Kernel info page and the layer's state page (kip.cc)
// ---------------------------------------------------------------------------

// The second page of the KIP memfd: system-wide state of the layer, never
// mapped into the programs' view.
struct Kern_state {
  std::atomic<uint32_t> lock;
  uint32_t log_key_set;
  uint8_t log_key[32];
  uint64_t pool_base;   // physical base of the contiguous pool
  uint64_t pool_pages;
  uint64_t pool_map[256];  // one bit per pool page (16384 pages = 64 MiB)
};
static_assert(sizeof(Kern_state) <= 4096);

Kern_state *kern_state();
void kern_state_lock();
void kern_state_unlock();
int kip_fd();
void kip_adopt(int fd);   // child: the parent's page
void kip_create();        // root: a fresh page

// ---------------------------------------------------------------------------
// Start-up (boot.cc)
// ---------------------------------------------------------------------------

// Settings a task hands to the tasks it starts.
struct Boot_settings {
  double time_scale;
  char rom_dir[256];
};
void boot_settings(Boot_settings &s);

// Names of the own initial table.
void names_install(const std::vector<Cap_entry> &names);

// Lock-free test whether the layer's boot has run.
bool booted();

// Thread id of the caller.
uint64_t gettid_u64();

// ---------------------------------------------------------------------------
// The ROM file system (rom_stdio.cc)
// ---------------------------------------------------------------------------

// True for a name of a file of the ROM directory: not empty, not absolute,
// no ".." anywhere (nothing outside the directory is named).
bool rom_name_ok(const std::string &name);

}  // namespace kern
