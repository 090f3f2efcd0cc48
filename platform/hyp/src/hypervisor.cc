/*
 * Runs a module inside this process as a hypervisor would. create() opens the memory and sets up
 * the page models, load() maps the checked module and enters it with the API table, and hvc()
 * passes each request to the handler the module registered for its owner, whether called directly
 * or from the thread serve() starts. The module's calls come back through the global pointer and
 * change the models. cpu_ lets one hypercall run at a time; m_ guards models, handlers and records
 * and is never held while module code runs.
 */
#include "hyp/hypervisor.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal.h"

namespace hyp {
namespace {

// The table's functions carry no context argument, so they find their object here; this allows one
// Hypervisor per process.
std::atomic<Hypervisor *> g_current{nullptr};

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

Hypervisor *current_hypervisor() { return g_current.load(); }

// --- Making and ending ---------------------------------------------------------------

Hypervisor::Hypervisor(Config cfg) : cfg_(std::move(cfg)), next_client_(cfg_.first_client_id) {}

std::unique_ptr<Hypervisor> Hypervisor::create(Config cfg, std::string *error) {
  if (cfg.api_cnt > 64) {
    *error = "an API table of more than 64 slots";
    return nullptr;
  }
  std::unique_ptr<Hypervisor> h(new Hypervisor(std::move(cfg)));
  h->mem_ = Phys_memory::open(h->cfg_.memory, error);
  if (!h->mem_) return nullptr;
  std::vector<Range> all;
  for (const Phys_memory::Region &r : h->mem_->regions()) all.push_back({r.pa, r.pa + r.size});
  // A map that is not configured starts with all regions mapped; one configured as empty stays
  // empty.
  h->s2_[0] = Range_set(h->cfg_.s2_kernel.value_or(all));
  h->s2_[1] = Range_set(h->cfg_.s2_lk.value_or(all));
  h->s1_ = Range_set(h->cfg_.s1.value_or(all));
  // These copies are never changed by the API calls, and removed_lines() compares against them.
  h->s2_start_[0] = h->s2_[0];
  h->s2_start_[1] = h->s2_[1];
  h->s1_start_ = h->s1_;
  Hypervisor *none = nullptr;
  // The slot is claimed only when free. On failure h is destroyed, and its destructor leaves the
  // other object's pointer alone because the exchange there compares with itself.
  if (!g_current.compare_exchange_strong(none, h.get())) {
    *error = "a hypervisor runs in this process already";
    return nullptr;
  }
  return h;
}

Hypervisor::~Hypervisor() {
  // The server thread ends first, so no handler can be running when the module's code is unmapped.
  // The write to the eventfd wakes its poll.
  if (server_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof(one));
    server_.join();
    ::unlink(socket_path_.c_str());
  }
  unload();
  for (const Dynamic_region &d : dynamic_) munmap(reinterpret_cast<void *>(uintptr_t(d.pa)), d.size);
  Hypervisor *self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void Hypervisor::unload() {
  if (image_base_) munmap(reinterpret_cast<void *>(image_base_), image_size_);
  // Zero means no module, which makes a second call harmless and lets load_image() run again.
  image_base_ = 0;
}

// --- Loader ------------------------------------------------------------------------------

bool Hypervisor::load(const std::string &elf_path, int *entry_result, std::string *error) {
  std::ifstream f(elf_path, std::ios::binary);
  if (!f) {
    *error = elf_path + ": cannot be read";
    return false;
  }
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return load_image(image, entry_result, error);
}

bool Hypervisor::load_image(const std::vector<uint8_t> &image, int *entry_result,
                            std::string *error) {
  if (image_base_) {
    *error = "a module is loaded already";
    return false;
  }
  // (1) The checks.
  Module_image m;
  if (!check_module_image(image, cfg_.module_base, cfg_.module_uuid, &m, error)) return false;
  // (2) The segment at its address: file bytes, then zeros.
  size_t size = (m.memsz + 0xFFF) & ~uint64_t(0xFFF);
  void *want = reinterpret_cast<void *>(uintptr_t(m.vaddr));
  // Mapped writable at first, since the copy needs that even for a read-only segment; the
  // segment's own rights follow. The size is rounded up to pages, 0x1234 to 0x2000, and fresh
  // anonymous pages supply the zeros after the file's bytes.
  void *p = mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                 -1, 0);
  if (p != want) {
    if (p != MAP_FAILED) munmap(p, size);
    *error = "the module's address is taken in this process";
    return false;
  }
  memcpy(p, image.data() + m.offset, m.filesz);
  int prot = (m.flags & PF_R ? PROT_READ : 0) | (m.flags & PF_W ? PROT_WRITE : 0) |
             (m.flags & PF_X ? PROT_EXEC : 0);
  if (mprotect(p, size, prot) != 0) {
    munmap(p, size);
    *error = std::string("protecting the module: ") + strerror(errno);
    return false;
  }
  // Set before the entry runs, so a module whose entry answers an error still counts as loaded and
  // is unmapped at the end.
  image_base_ = uintptr_t(p);
  image_size_ = size;
  // (3) Entered once with the API table.
  api_table_.assign(std::max<size_t>(cfg_.api_cnt, VQ_API_IDX_MAX), 0);
  // The table has room for all known slots even when api_cnt is smaller; the module is told only
  // api_cnt.
  fill_api_table(&api_table_);
  log_line("[hyp] module loaded at " + hex(m.vaddr) + ", entry " + hex(m.entry));
  auto entry = reinterpret_cast<hkp_module_entry>(uintptr_t(m.entry));
  // m_ is not held, as the entry calls back into functions that take it. The answer does not
  // affect the return value, so callers must look at *entry_result.
  int r = entry(api_table_.data(), cfg_.api_cnt, cfg_.ddr_reserve_mode);
  log_line("[hyp] module entry answered " + std::to_string(r));
  *entry_result = r;
  return true;
}

// --- Dispatch -------------------------------------------------------------------------------

Hvc_answer Hypervisor::hvc(const Hvc_request &req) {
  std::lock_guard cpu(cpu_);
  // Routing uses the low 32 bits only; the handler still gets the whole of x0.
  const uint32_t w0 = uint32_t(req.x[0]);
  const uint32_t owner = (w0 >> HVC_OWNER_SHIFT) & HVC_OWNER_MASK;
  oem_hvc_handler fn = nullptr;
  if (w0 & HVC_FAST_CALL) {
    // The lock ends with this block, before the handler runs, because the handler's API calls lock
    // m_ again.
    std::lock_guard l(m_);
    auto it = handlers_.find(owner);
    if (it != handlers_.end()) fn = it->second.fn;
  }
  // Stays the answer for a call without the fast-call bit or with an owner nobody registered.
  Hvc_answer a{{Hvc_unknown_function, 0, 0, 0}};
  if (fn) {
    hvc_retval_t r = fn(req.x[0], req.x[1], req.x[2], req.x[3], req.x[4], req.x[5], req.x[6],
                        req.x[7]);
    for (int i = 0; i < 4; ++i) a.x[i] = uint64_t(r.x[i]);
  }
  log_line("[hyp] hvc " + hex(req.x[0]) + " -> {" + hex(a.x[0]) + ", " + hex(a.x[1]) + ", " +
           hex(a.x[2]) + ", " + hex(a.x[3]) + "}");
  return a;
}

bool Hypervisor::serve(const std::string &path, std::string *error) {
  sockaddr_un sa{};
  if (server_.joinable() || path.size() >= sizeof(sa.sun_path)) {
    *error = server_.joinable() ? "serving already" : "socket path too long";
    return false;
  }
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.c_str(), path.size());
  listen_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  stop_.reset(eventfd(0, EFD_CLOEXEC));
  // A socket left by an earlier run is replaced; no other file is.
  struct stat st {};
  // bind() fails on an existing path, so a stale socket has to go first. lstat does not follow a
  // symbolic link, so a link is left in place.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (!listen_.valid() || !stop_.valid() ||
      ::bind(listen_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
      ::listen(listen_.get(), 16) != 0) {
    *error = "socket " + path + ": " + strerror(errno);
    return false;
  }
  socket_path_ = path;
  // Started last, as the loop reads listen_ and stop_ from its first pass.
  server_ = std::thread([this] { serve_loop(); });
  return true;
}

void Hypervisor::serve_loop() {
  std::vector<Fd> conns;
  for (;;) {
    // Rebuilt on each pass so that entry i belongs to conns[i - 2].
    std::vector<pollfd> pf{{stop_.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
    for (const Fd &c : conns) pf.push_back({c.get(), POLLIN, 0});
    if (::poll(pf.data(), pf.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pf[0].revents) return;
    if (pf[1].revents & POLLIN) {
      int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // Appended behind the polled connections, so the indexes still match; the new one is first
      // read on the next pass.
      if (c >= 0) conns.emplace_back(c);
    }
    // Requests one at a time, in the order of the connections.
    for (size_t i = 2; i < pf.size(); ++i) {
      if (!pf[i].revents) continue;
      Fd &c = conns[i - 2];
      Hvc_request req;
      // MSG_TRUNC exposes oversized packets. A wrong size, a closed peer, an error or a failed
      // send all end in closing the connection.
      ssize_t n = ::recv(c.get(), &req, sizeof(req), MSG_TRUNC);
      if (n == ssize_t(sizeof(req))) {
        Hvc_answer a = hvc(req);
        if (::send(c.get(), &a, sizeof(a), MSG_NOSIGNAL) == ssize_t(sizeof(a))) continue;
      } else if (n > 0) {
        log_line("[hyp] refused a hypercall message of " + std::to_string(n) + " bytes");
      }
      c.reset();
    }
    // Closed connections are dropped only after the loop, which keeps the indexes in step.
    std::erase_if(conns, [](const Fd &c) { return !c.valid(); });
  }
}

// --- Models and records ------------------------------------------------------------------

int Hypervisor::fault_for(Api fn, uint64_t addr, uint64_t size) {
  // Counted per function whether or not a fault matches, so call=1 means the first call. The
  // caller holds m_, and the first matching fault in configured order wins.
  uint64_t n = ++call_counts_[fn];
  for (const Fault &f : cfg_.faults) {
    if (f.fn != fn || (f.call && f.call != n)) continue;
    if (f.hi) {
      // A wrapping end is held at the top, and size 0 is treated as one byte. For a fault on
      // [0x1000, 0x3000), a call at 0x2000 of size 0x2000 overlaps and fails; one at 0x3000 does
      // not.
      uint64_t end = addr + size < addr ? ~0ull : addr + size;
      if (!(addr < f.hi && f.lo < std::max(end, addr + 1))) continue;
    }
    return f.error;
  }
  return 0;
}

void Hypervisor::record(Api fn, std::initializer_list<uint64_t> args, int result, uint64_t absent) {
  Api_call c{fn, {}, result, absent};
  size_t i = 0;
  for (uint64_t a : args)
    if (i < 4) c.args[i++] = a;
  calls_.push_back(c);
}

void Hypervisor::log_line(const std::string &line) {
  std::function<void(const std::string &)> sink;
  {
    // The sink is copied under the lock and called after it, so it may use log() and the other
    // locking methods.
    std::lock_guard l(m_);
    log_.push_back(line);
    sink = cfg_.log_sink;
  }
  if (sink) sink(line);
}

namespace {
const char *const Model_names[] = {"el1s2 map (vm 0, kernel)", "el1s2 map (vm 1, lk)", "el2s1 map"};
}  // namespace

// The caller holds m_ and passes 0 or 1 for a stage-2 map, 2 for stage 1.
std::string Hypervisor::model_line(int which) const {
  return std::string(Model_names[which]) + ": " + (which < 2 ? s2_[which] : s1_).str();
}

Range_set Hypervisor::s2(uint32_t vm) const {
  std::lock_guard l(m_);
  return vm < 2 ? s2_[vm] : Range_set();
}

Range_set Hypervisor::s1() const {
  std::lock_guard l(m_);
  return s1_;
}

std::vector<Api_call> Hypervisor::calls() const {
  std::lock_guard l(m_);
  return calls_;
}

std::vector<std::string> Hypervisor::log() const {
  std::lock_guard l(m_);
  return log_;
}

bool Hypervisor::has_handler(uint32_t owner) const {
  std::lock_guard l(m_);
  return handlers_.count(owner) != 0;
}

std::vector<std::string> Hypervisor::model_lines() const {
  // One lock for all three lines, so they show the same moment.
  std::lock_guard l(m_);
  return {model_line(0), model_line(1), model_line(2)};
}

std::vector<std::string> Hypervisor::removed_lines() const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (int which = 0; which < 3; ++which) {
    // Pages the module's table added to the stage-1 map for a call and that
    // went again are not among them: only what was there at start counts.
    Range_set lost = which < 2 ? s2_start_[which] : s1_start_;
    // What remains is the start minus the present: a start of [0x40000000, 0x40004000) with
    // [0x40000000, 0x40003000) still mapped leaves the last page.
    for (const Range &r : (which < 2 ? s2_[which] : s1_).ranges()) lost.remove(r.lo, r.hi);
    out.push_back(std::string("removed from ") + Model_names[which] + ": " + lost.str());
  }
  return out;
}

}  // namespace hyp
