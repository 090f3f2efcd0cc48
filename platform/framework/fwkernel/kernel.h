// The framework kernel stand-in: what the kernel holds for every framework
// program, behind one lock.
//
//   programs   started in configuration order, each with a heap region of
//              secure memory, its threads, IRQ lines, sync objects and the
//              objects mapped into it; their log lines kept by name
//   ports      the registry of names; channels are socket pairs made here and
//              handed to both peers, so messages never pass the kernel
//   sessions   kernel-wide: one program creates them, another sets and reads
//              their user data
//   memory     the physical map as memfds (normal-world DRAM, secure memory,
//              the chunk carve-out, device windows) and the memory objects
//              of family 9 over it
//
// Programs reach it on one connection per thread (sys_calls.cc); the normal
// world on the "nw" socket; tests and tools on the "ctl" socket (ctl.cc).
// Families, configuration keywords and control commands are tables that
// later parts of the system extend without touching the core.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../common/fd.h"
#include "../common/rpc.h"
#include "fwk/abi.h"
#include "fwk/types.h"

namespace fwk::kern {

struct Run {
  uint64_t pa, len;
};

// --- physical memory ------------------------------------------------------------------------

enum class Region_kind { Normal, Secure, Chunk, Device };

struct Region {
  std::string name;
  Region_kind kind;
  uint64_t pa = 0, size = 0;
  Fd fd;                  // the memfd behind it
  uint8_t *map = nullptr; // the kernel's own view
  std::map<uint64_t, uint64_t> free;  // Secure: free runs, pa -> len
  bool contains(uint64_t a, uint64_t n) const { return a >= pa && n <= size && a - pa <= size - n; }
};

// --- programs --------------------------------------------------------------------------------

struct Mapping {
  uint64_t va = 0, len = 0;
  std::vector<Run> runs;  // physical runs, in address order of the mapping
  std::string key;        // what is mapped ("heap", "mem:7", "dev:...")
  uint32_t prot = 0;
};

struct Thread {
  uint64_t handle;
  uint32_t option;
  bool resumed = false, exited = false;
};

struct Sync {
  enum Kind { Mutex, Sema, Event } kind;
  uint32_t value = 0;
  uint64_t owner = 0;  // Mutex: the connection that holds it (0 free)
  bool destroyed = false;
  std::vector<uint64_t> waiters;  // Sema: the threads in SEMA_DOWN, in order (0: not a created thread)
};

struct Dma_range {
  uint64_t va, len;
  uint32_t flags;
};

enum class Prog_state { Starting, Running, Exited, Panicked, Signalled, Stopped };

struct Program {
  int id = 0;
  std::string name, path;
  std::vector<std::string> args;
  pid_t pid = -1;
  uuid_t uuid{};
  uint32_t heap_min = 0, stack_min = 0;  // from the manifest
  std::vector<std::pair<uint32_t, uint32_t>> manifest;  // every pair
  Prog_state state = Prog_state::Starting;
  int status = 0;  // exit code or signal
  std::string panic_text;
  bool stop_requested = false;
  std::vector<std::string> log;
  static constexpr size_t Max_log = 200000;

  Run heap{};
  uint64_t heap_va = 0;
  uint64_t next_va = 0;  // mapping window: addresses are not reused
  std::map<uint64_t, Mapping> maps;  // by va
  std::vector<wire::Unmap> pending_unmaps;
  std::vector<Dma_range> dma;

  std::set<uint32_t> irqs;
  uint32_t irq_pending = 0;
  std::map<uint64_t, Thread> threads;
  uint64_t next_thread = 1;
  std::map<uint32_t, Sync> syncs;
  uint32_t next_sync = 1;

  bool alive() const { return state == Prog_state::Starting || state == Prog_state::Running; }
};

// --- ports -----------------------------------------------------------------------------------

struct Port {
  std::string name;
  uint64_t id;
  Program *owner;
  uint32_t flags;
  Fd sock;  // the kernel's end of the port socket
};

struct Waiting_conn {
  std::string name;
  uuid_t peer;
  bool from_nw;
  Fd server_end;
};

// --- sessions and memory objects -------------------------------------------------------------

// A release callback and the program that registered it: its values mean
// something only in that program, so only that program is handed it back.
struct Session_cb {
  htee_session_cb cb;
  int prog;
};

struct Session {
  uint32_t handle;
  std::string name;
  bool open = true;
  uint64_t data = 0;
  std::vector<Session_cb> cbs;
};

struct Mem_obj {
  enum Kind { Secure, Shared, Chunk_region, Chunk_mem } kind;
  uint32_t handle = 0;
  uint64_t size = 0;
  std::vector<Run> runs;
  uint32_t refs = 0;   // references, apart from the allocation's own hold
  uint64_t extra_info = 0;
  uint32_t rid = 0;
  uint32_t parent = 0; // Chunk_mem: its region
  uint64_t offset = 0; // Chunk_mem: where in its region
  std::string tag;
  std::map<uint64_t, uint64_t> free;  // Chunk_region: free byte ranges
  uint32_t unit = 0;                  // Chunk_region: page unit
  bool kernel_owned = false;          // the kernel's own (cell-info buffer, named areas)
};

// --- hosted applications --------------------------------------------------------------------

// An HA: a host ELF program with the manifest section of every framework
// program, read from the start of a chunk-memory object at its creation.
struct Hosted_app {
  uint32_t handle = 0;
  uint32_t image_chm = 0;  // the chunk memory it was created from
  uuid_t uuid{};
  uint32_t stack_size = 0, heap_size = 0;  // its manifest's keys 1 and 2
  Fd image;                                // the program as read at creation (a memfd)
  uint32_t stack_chm = 0, heap_chm = 0;    // recorded at its start
  Program *prog = nullptr;                 // null until started
};

// --- the kernel ------------------------------------------------------------------------------

struct Conn_ctx {
  Program *prog = nullptr;  // null: the normal world
  uint64_t id = 0;          // unique per connection (mutex owners)
  uint64_t thread = 0;      // the created thread it serves (Thread_started); 0: the main thread
};

struct Ioctl_call {
  Conn_ctx &conn;
  Program &prog;
  std::vector<uint8_t> &rec;       // the record, answered in place
  const std::vector<uint8_t> &in;  // buffers the record pointed to
  std::vector<uint8_t> &out;       // buffers the kernel writes back
  rpc::Reply &rep;                 // for mappings
  std::unique_lock<std::mutex> &lock;
  template <typename T>
  T &as() { return *reinterpret_cast<T *>(rec.data()); }
};
using Ioctl_fn = std::function<int(Ioctl_call &)>;

struct Config {
  std::string version = "velquin framework kernel (host stand-in)";
  uint64_t heap_min = 8u << 20;
  uint64_t cellinfo_size = 0;
  struct Area { std::string name; uint64_t size; };
  std::vector<Area> areas;
  int64_t rtc_base = 0;  // seconds since the epoch at start
};

using Config_fn = std::function<bool(const std::vector<std::string> &args, std::string *err)>;
using Ctl_fn = std::function<std::string(const std::vector<std::string> &args, std::vector<Fd> *fds)>;
// A call of the normal world on its socket beyond connect and DRAM; the
// lock held.
using Nw_fn = std::function<int64_t(const wire::Req &req, const std::vector<uint8_t> &payload)>;

class Kernel {
 public:
  std::mutex mu;                // guards everything below
  std::condition_variable cv;   // every blocking wait; notified on any change

  Config cfg;
  std::vector<std::unique_ptr<Region>> regions;
  std::vector<std::unique_ptr<Program>> programs;
  std::map<std::string, Port> ports;
  std::vector<Waiting_conn> waiting;
  uint64_t next_port = 1, next_conn = 1;

  std::map<uint32_t, Session> sessions;
  uint32_t next_session = 1;
  std::map<uint32_t, Mem_obj> mem;
  uint32_t next_mem = 1;
  std::map<uint32_t, Run> chunk_config;  // op 31, by region id
  std::map<uint32_t, Hosted_app> has;
  uint32_t next_ha = 1;
  // The fuses of family 6 ops 12 and 13 (the secure-boot flag is the
  // switch "efuse.sbc").
  uint8_t fused_pubk_hash[Efuse_hash_len] = {};
  bool have_fused_pubk_hash = false;
  std::map<std::string, uint32_t> areas;  // named areas -> memory object

  // Switches and counters a test reads over the control socket.
  std::map<std::string, uint64_t> switches;
  int64_t rtc_offset = 0;  // RTC seconds minus monotonic seconds
  uint32_t cellinfo_handle = 0;

  std::map<uint64_t, Ioctl_fn> ioctls;  // (family << 32) | op
  std::map<std::string, Config_fn> config_keys;
  std::map<std::string, Ctl_fn> ctl_cmds;
  std::map<uint32_t, Nw_fn> nw_calls;  // by wire::Call
  // Called with every reply to a program's call before it is sent (the
  // lock held).
  std::vector<std::function<void(Program &, const wire::Req &, rpc::Reply &)>> reply_hooks;
  // Run once the physical map stands (every region of the configuration and
  // the default ones made), before the programs start, with no other thread
  // running: whatever needs the map or runs beside the kernel (a thread that
  // writes a device page) starts there, never while the configuration is
  // read and the map still grows. False ends the start with *err.
  std::vector<std::function<bool(std::string *err)>> start_hooks;

  // The region descriptors already in each reply being built (map_into).
  std::map<const rpc::Reply *, std::vector<std::pair<Region *, uint32_t>>> reply_fds_;

  std::string dir, bin_dir;
  double scale = 1.0;
  bool echo_logs = true;

  // --- setup (main.cc, config.cc) ---
  bool load_config(const std::string &path, std::string *err);
  void add_ioctl(uint32_t family, uint32_t op, Ioctl_fn fn) { ioctls[(uint64_t(family) << 32) | op] = std::move(fn); }

  // --- kernel log ---
  void klog(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  // --- physical memory (phys.cc) ---
  bool add_region(const std::string &name, Region_kind kind, uint64_t pa, uint64_t size, std::string *err);
  Region *region_of(uint64_t pa, uint64_t len);
  Region *region_named(const std::string &name);
  // Secure pages; false when none are left.
  bool alloc_secure(uint64_t size, uint64_t align, Run *out);
  void free_secure(const Run &r);
  void zero(const std::vector<Run> &runs);
  // Maps `runs` into the program (once per key: a repeated call answers the
  // same address) and returns the address: in the mapping window, or at
  // `fixed_va` (page-aligned, outside the window) when given.
  uint64_t map_into(Program &p, const std::string &key, const std::vector<Run> &runs, uint32_t prot,
                    rpc::Reply &rep, uint64_t fixed_va = 0);
  // Takes a mapping back; the program carries it out at its next call.
  void unmap_from(Program &p, uint64_t va);
  void unmap_key_everywhere(const std::string &key);
  bool va_to_pa(const Program &p, uint64_t va, uint64_t *pa) const;

  // --- programs (programs.cc) ---
  bool start_programs(std::string *err);
  // Reads the program's manifest and starts it (the lock held): a program
  // added after the start, an HA.
  bool start_program(Program &p, std::string *err);
  void program_ended(Program &p, int wstatus);
  Program *program_named(const std::string &name);
  void stop_program(Program &p);

  // --- calls (sys_calls.cc) ---
  void serve(Conn_ctx ctx, Fd conn);
  int64_t connect(const std::string &name, uint32_t flags, const uuid_t &peer, bool from_nw, Fd *client_end);
  void deliver_waiting(Port &port);

  // --- objects ---
  Mem_obj *mem_obj(uint32_t h, Mem_obj::Kind kind);
  void destroy_mem(uint32_t h);
  std::map<std::string, uint64_t> counts();
};

Kernel &kernel();

// Family tables, each in its own file.
void register_sys_family(Kernel &k);
void register_mm_family(Kernel &k);
void register_api_family(Kernel &k);
void register_mem_family(Kernel &k);
void register_ha_ops(Kernel &k);     // family 8, ops 37 to 39
void register_efuse(Kernel &k);      // family 6, ops 12 and 13, their configuration and control
void register_inspect(Kernel &k);    // control commands that show kernel objects
void register_ctl(Kernel &k);
void register_test_ops(Kernel &k);   // what the test services ask of the kernel and the normal world
void register_config(Kernel &k);
void register_gce(Kernel &k);       // the command-queue engine: family 6 ops 20 to 22, family 7 op 8

// The control socket's server.
void serve_ctl(Fd conn);

// A program's manifest: its uuid_t and the {key, value} pairs.
bool read_program_manifest(const std::string &path, uuid_t *uuid, std::vector<std::pair<uint32_t, uint32_t>> *pairs,
                           std::string *err);

// [off, off + len) inside `size` bytes, without a sum that can wrap.
inline bool inside(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// Text helpers.
bool parse_u64(const std::string &s, uint64_t *v);
std::string uuid_text(const uuid_t &u);

}  // namespace fwk::kern
