// The control socket: how tests and tools drive and watch the kernel.
//
//   request: one line of words; reply: | u32 length | text | (+ descriptors)
//
//   programs                      name pid state status uuid heap-pa heap-size
//   log NAME                      the program's log lines
//   wait-log NAME TEXT MS         until a line of NAME contains TEXT: "found"
//                                 or "timeout" (MS real milliseconds)
//   wait-end NAME MS              until the program has ended: its state
//   stop NAME                     ends the program
//   irq LINE                      fires an interrupt line
//   rtc Y M D h m s               sets the real-time clock
//   cellinfo-head MAGIC INDEX     writes the cell-info buffer's head
//   cellinfo-rec I TEXT           writes record I (NUL-terminated)
//   switches                      every switch and counter: name value
//   set NAME VALUE                sets a switch
//   counts                        kernel objects by kind: name value
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <sstream>

#include "fwk/clock.h"
#include "fwk/sys.h"
#include "kernel.h"

namespace fwk::kern {

namespace {

const char *state_name(Prog_state s) {
  switch (s) {
    case Prog_state::Starting: return "starting";
    case Prog_state::Running: return "running";
    case Prog_state::Exited: return "exited";
    case Prog_state::Panicked: return "panicked";
    case Prog_state::Signalled: return "signalled";
    case Prog_state::Stopped: return "stopped";
  }
  // Reached only if the value matches none of the enumerators above; the reply then still holds a
  // printable word.
  return "?";
}

// Cuts a line into at most max_words words, skipping runs of spaces. The loop stops one word short
// of the limit and the remainder becomes the last word with its inner and trailing spaces intact.
// With a limit of 4, "wait-log app 500 heap  full" gives "wait-log", "app", "500" and "heap
// full". No empty word is ever stored, so a blank line gives an empty vector and a missing
// argument shows up as a smaller size.
std::vector<std::string> split(const std::string &line, size_t max_words) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size() && w.size() + 1 < max_words) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  while (i < line.size() && line[i] == ' ') ++i;
  if (i < line.size()) w.push_back(line.substr(i));
  return w;
}

// Commands whose last word is free text.
size_t words_of(const std::string &cmd) {
  // The limit counts the command itself, so the text is word 4 and has to come last: the handler
  // reads the name from a[1], the milliseconds from a[2] and the text from a[3].
  if (cmd == "wait-log") return 4;
  if (cmd == "cellinfo-rec") return 3;
  return 64;
}

// Finds the host address of the cell-info buffer, or null when the handle names no chunk memory,
// the object has no runs or no region matches. *size is written only on success, so callers must
// test the pointer before they read it. The pointer is used under k.mu, which both callers take
// first.
uint8_t *cellinfo(Kernel &k, uint64_t *size) {
  Mem_obj *o = k.mem_obj(k.cellinfo_handle, Mem_obj::Chunk_mem);
  if (!o || o->runs.empty()) return nullptr;
  Region *r = k.region_of(o->runs[0].pa, o->size);
  if (!r) return nullptr;
  *size = o->size;
  // The offset of the first run inside its region is added to the region's host mapping. Only the
  // first run is looked at, so the bytes are addressed as one contiguous stretch.
  return r->map + (o->runs[0].pa - r->pa);
}

}  // namespace

// Fills the table that serve_ctl looks commands up in. Each handler gets the split words with the
// command at a[0], takes k.mu itself and returns the reply text; a failure is a text starting with
// "error:". The handlers keep a reference to k, so the kernel object must outlive the table.
void register_ctl(Kernel &k) {
  k.ctl_cmds["programs"] = [&k](const std::vector<std::string> &, std::vector<Fd> *) {
    std::ostringstream o;
    std::lock_guard l(k.mu);
    // The stream goes back to decimal after the heap fields; without that the next program's pid
    // and status would be printed in hex.
    for (auto &p : k.programs)
      o << p->name << ' ' << p->pid << ' ' << state_name(p->state) << ' ' << p->status << ' ' << uuid_text(p->uuid)
        << " 0x" << std::hex << p->heap.pa << " 0x" << p->heap.len << std::dec << '\n';
    return o.str();
  };
  k.ctl_cmds["log"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    std::lock_guard l(k.mu);
    Program *p = a.size() > 1 ? k.program_named(a[1]) : nullptr;
    if (!p) return std::string("error: no such program");
    std::string s;
    for (auto &line : p->log) s += line + "\n";
    return s;
  };
  k.ctl_cmds["wait-log"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    uint64_t ms;
    if (a.size() < 4 || !parse_u64(a[2], &ms)) return std::string("error: wait-log NAME MS TEXT");
    std::unique_lock l(k.mu);
    Program *p = k.program_named(a[1]);
    if (!p) return std::string("error: no such program");
    // The predicate runs before the first sleep and searches the whole log, so a line written
    // before the request also counts as found. The wait gives up k.mu while it sleeps, which lets
    // other threads append to the log.
    bool found = k.cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (const auto &line : p->log)
        if (line.find(a[3]) != std::string::npos) return true;
      return false;
    });
    return std::string(found ? "found" : "timeout");
  };
  k.ctl_cmds["wait-end"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    uint64_t ms;
    if (a.size() < 3 || !parse_u64(a[2], &ms)) return std::string("error: wait-end NAME MS");
    std::unique_lock l(k.mu);
    Program *p = k.program_named(a[1]);
    if (!p) return std::string("error: no such program");
    // The result of the wait is ignored on purpose of the reply: after a timeout the caller gets
    // the current state, such as "running", and must tell the cases apart by that word.
    k.cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return !p->alive(); });
    return std::string(state_name(p->state)) + " " + std::to_string(p->status);
  };
  k.ctl_cmds["stop"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    std::unique_lock l(k.mu);
    Program *p = a.size() > 1 ? k.program_named(a[1]) : nullptr;
    if (!p) return std::string("error: no such program");
    k.stop_program(*p);
    // Sleeping releases k.mu so that the program's end can be recorded meanwhile. After 10 seconds
    // the reply is whatever state the program is in, so "stopped" is not guaranteed.
    k.cv.wait_for(l, std::chrono::seconds(10), [&] { return !p->alive(); });
    return std::string(state_name(p->state));
  };
  k.ctl_cmds["irq"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    uint64_t line;
    if (a.size() < 2 || !parse_u64(a[1], &line) || line > Max_irq) return std::string("error: irq LINE");
    std::lock_guard l(k.mu);
    int n = 0;
    for (auto &p : k.programs)
      if (p->alive() && p->irqs.count(uint32_t(line))) {
        ++p->irq_pending;
        ++n;
      }
    // The counter rises even when no program holds the line, and the first firing creates it. It
    // can be read back with "switches".
    ++k.switches["irq." + std::to_string(line) + ".fired"];
    // Waiters sleep on the shared condition variable, so they must be woken to see the new
    // irq_pending.
    k.cv.notify_all();
    return "fired " + std::to_string(line) + " to " + std::to_string(n);
  };
  k.ctl_cmds["rtc"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    uint64_t v[6];
    if (a.size() < 7) return std::string("error: rtc Y M D h m s");
    for (int i = 0; i < 6; ++i)
      if (!parse_u64(a[size_t(i) + 1], &v[i])) return std::string("error: rtc Y M D h m s");
    tm t{};
    // struct tm counts years from 1900 and months from 0: 2024 3 1 becomes tm_year 124, tm_mon 2,
    // tm_mday 1.
    t.tm_year = int(v[0]) - 1900;
    t.tm_mon = int(v[1]) - 1;
    t.tm_mday = int(v[2]);
    t.tm_hour = int(v[3]);
    t.tm_min = int(v[4]);
    t.tm_sec = int(v[5]);
    std::lock_guard l(k.mu);
    // timegm reads the fields as UTC and normalises values out of range, so month 13 rolls into
    // the next year. Only the difference from the kernel clock is kept, in whole seconds: a target
    // of 1000 s at clock second 400 stores 600, and the set time goes on advancing with the clock.
    k.rtc_offset = int64_t(timegm(&t)) - int64_t(clock::now_ns() / 1000000000ull);
    return std::string("ok");
  };
  k.ctl_cmds["cellinfo-head"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    uint64_t magic, index, size;
    if (a.size() < 3 || !parse_u64(a[1], &magic) || !parse_u64(a[2], &index))
      return std::string("error: cellinfo-head MAGIC INDEX");
    std::lock_guard l(k.mu);
    uint8_t *b = cellinfo(k, &size);
    if (!b || size < 8) return std::string("error: no cell-info buffer");
    // Both values are cut to 32 bits and stored in host byte order as the first 8 bytes, ahead of
    // the records.
    uint32_t w[2] = {uint32_t(magic), uint32_t(index)};
    memcpy(b, w, 8);
    return std::string("ok");
  };
  k.ctl_cmds["cellinfo-rec"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    uint64_t i, size;
    if (a.size() < 3 || !parse_u64(a[1], &i) || i > 9) return std::string("error: cellinfo-rec I TEXT");
    std::lock_guard l(k.mu);
    uint8_t *b = cellinfo(k, &size);
    // Records of 2048 bytes follow the 8-byte head: record 9 starts at 18440 and needs a buffer of
    // 20488 bytes. The limit on i above keeps this product from overflowing.
    uint64_t off = 8 + 2048 * i;
    if (!b || off + 2048 > size) return std::string("error: no cell-info buffer");
    // Clearing the whole record removes the tail of a longer earlier text, and copying at most
    // 2047 bytes leaves the final NUL in place.
    memset(b + off, 0, 2048);
    memcpy(b + off, a[2].data(), std::min<size_t>(a[2].size(), 2047));
    return std::string("ok");
  };
  k.ctl_cmds["switches"] = [&k](const std::vector<std::string> &, std::vector<Fd> *) {
    std::ostringstream o;
    std::lock_guard l(k.mu);
    for (auto &[n, v] : k.switches) o << n << ' ' << v << '\n';
    return o.str();
  };
  k.ctl_cmds["set"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    uint64_t v;
    if (a.size() < 3 || !parse_u64(a[2], &v)) return std::string("error: set NAME VALUE");
    std::lock_guard l(k.mu);
    // An unknown name is not refused but creates a new switch, so a misspelt name still answers
    // "ok".
    k.switches[a[1]] = v;
    return std::string("ok");
  };
  k.ctl_cmds["counts"] = [&k](const std::vector<std::string> &, std::vector<Fd> *) {
    std::ostringstream o;
    std::lock_guard l(k.mu);
    for (auto &[n, v] : k.counts()) o << n << ' ' << v << '\n';
    return o.str();
  };
}

// Serves one connection until the peer closes it, a read or send fails, or a request grows too
// long. Requests are answered strictly in turn, so a wait command holds up later ones on the same
// connection.
void serve_ctl(Fd conn) {
  Kernel &k = kernel();
  std::string buf;
  char tmp[4096];
  for (;;) {
    size_t nl;
    // Bytes after the newline stay in buf, so several requests arriving in one read are each
    // answered without reading again.
    while ((nl = buf.find('\n')) == std::string::npos) {
      ssize_t n = ::read(conn.get(), tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buf.append(tmp, size_t(n));
      // Bounds the memory a peer can use by never sending a newline: past 1 MiB the connection is
      // dropped without a reply.
      if (buf.size() > (1u << 20)) return;
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    std::string cmd = line.substr(0, line.find(' '));
    std::vector<std::string> w = split(line, words_of(cmd));
    std::string reply;
    std::vector<Fd> fds;
    // A blank line has no w[0] to look up, so it is treated as an unknown command.
    auto it = w.empty() ? k.ctl_cmds.end() : k.ctl_cmds.find(w[0]);
    reply = it == k.ctl_cmds.end() ? "error: unknown command" : it->second(w, &fds);
    // The length covers the text only, not its own 4 bytes, and is in host byte order: "ok" is
    // sent as the number 2 and then two bytes.
    uint32_t len = uint32_t(reply.size());
    iovec iov[2] = {{&len, 4}, {reply.data(), reply.size()}};
    // These are borrowed descriptor numbers; fds must stay in scope until the send is done.
    std::vector<int> raw;
    for (auto &f : fds) raw.push_back(f.get());
    if (!send_with_fds(conn.get(), iov, 2, raw.data(), int(raw.size()))) return;
  }
}

}  // namespace fwk::kern
