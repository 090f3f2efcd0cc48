// The init stand-in: reads a start-up description, makes the gates and
// semaphores it names, fills each program's capability table and starts the
// programs in order. Programs marked "goon" start one at a time, each when
// the gateway sends an empty message on "ned_goon_signal".
//
// Description, one statement per line ('#' starts a comment):
//   gate <object>                     an IPC gate made by init
//   sem <object> <count>              a kernel semaphore with <count> tokens
//   inherit <object>                  the capability of that name in init's
//                                     own table (what started init gave it);
//                                     it replaces a built-in of that name
//   sink <object>                     a gate init serves itself: every call
//                                     is answered with label 0 and recorded
//                                     (servers outside the system)
//   empty <object>                    a slot with nothing behind it (a
//                                     server not in this system): calls on
//                                     it fail at once
//   program <name> <path> [args...]   a program (path relative to init's own
//                                     directory unless absolute); when it
//                                     ends, the gates only it received with
//                                     the rights to bind them are destroyed
//     cap <entry> <object> [rights]   a name in its table: rights all, rws,
//                                     rw or r (default all)
//     start now|goon                  when it starts (default now)
//   phase <object> <word> [words...]  ends a go-on phase: the "goon" programs
//                                     above it (and below the previous
//                                     phase) form the phase; a go-on message
//                                     that finds none of them left sends
//                                     these words to a gate, and the next
//                                     phase begins. This is how init, as the
//                                     program outside the system, ends the
//                                     gateway's start-up phases
//   send <object> <word> [words...]   after every "now" program has started,
//                                     send these words to a gate
// Built-in objects: "rom" (the ROM namespace), "sigma0" (root pager), "icu"
// (interrupt controller), "ned_goon_signal" (init's start-up gate).
//
// Options: --exit-with <program>: when that program ends, stop the others
// and end with its exit value. --rom <dir>: the ROM directory.
#include "init.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/task.h"

namespace kern::init {

namespace {

uint8_t parse_rights(const std::string &s, bool *ok) {
  *ok = true;
  if (s == "all") return Rights::All;
  if (s == "rws") return Rights::RWS;
  if (s == "rw") return Rights::RW;
  if (s == "r") return Rights::R;
  *ok = false;
  return 0;
}

}  // namespace

bool parse(std::istream &in, Description &d, std::string &err) {
  std::string line;
  int lineno = 0;
  Program *cur = nullptr;
  while (std::getline(in, line)) {
    ++lineno;
    if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
    std::istringstream ls(line);
    std::vector<std::string> w;
    for (std::string t; ls >> t;) w.push_back(t);
    if (w.empty()) continue;
    auto bad = [&](const std::string &why) {
      err = "line " + std::to_string(lineno) + ": " + why;
      return false;
    };
    const std::string &k = w[0];
    if (k == "gate" && w.size() == 2) {
      d.objects.push_back({w[1], Object::Gate, 0});
    } else if (k == "sem" && w.size() == 3) {
      d.objects.push_back({w[1], Object::Semaphore, unsigned(strtoul(w[2].c_str(), nullptr, 0))});
    } else if (k == "inherit" && w.size() == 2) {
      if (w[1].size() > Max_cap_name) return bad("name longer than 16 characters: " + w[1]);
      d.objects.push_back({w[1], Object::Inherit, 0});
    } else if (k == "sink" && w.size() == 2) {
      d.objects.push_back({w[1], Object::Sink, 0});
    } else if (k == "empty" && w.size() == 2) {
      d.objects.push_back({w[1], Object::Empty, 0});
    } else if (k == "program" && w.size() >= 3) {
      d.programs.push_back({});
      cur = &d.programs.back();
      cur->name = w[1];
      cur->path = w[2];
      cur->args.assign(w.begin() + 3, w.end());
      cur->phase = unsigned(d.phase_ends.size());
    } else if (k == "cap" && (w.size() == 3 || w.size() == 4)) {
      if (!cur) return bad("cap outside a program");
      if (w[1].size() > Max_cap_name) return bad("name longer than 16 characters: " + w[1]);
      bool ok = true;
      uint8_t r = w.size() == 4 ? parse_rights(w[3], &ok) : Rights::All;
      if (!ok) return bad("unknown rights " + w[3]);
      cur->caps.push_back({w[1], w[2], r});
    } else if (k == "start" && w.size() == 2) {
      if (!cur) return bad("start outside a program");
      if (w[1] == "now") cur->on_goon = false;
      else if (w[1] == "goon") cur->on_goon = true;
      else return bad("start must be now or goon");
    } else if ((k == "send" || k == "phase") && w.size() >= 3) {
      Send s;
      s.object = w[1];
      for (size_t i = 2; i < w.size(); ++i) s.words.push_back(strtoull(w[i].c_str(), nullptr, 0));
      if (s.words.size() > Max_words) return bad("more than 63 words");
      (k == "send" ? d.sends : d.phase_ends).push_back(s);
    } else {
      return bad("cannot read \"" + line + "\"");
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The system
// ---------------------------------------------------------------------------

System::System(Description d, std::string bin_dir) : d_(std::move(d)), bin_dir_(std::move(bin_dir)) {}

System::~System() {
  for (Running &r : running_)
    if (!r.ended) task_kill(r.task);
}

Cap_idx System::object(const std::string &name) const {
  std::lock_guard l(objects_lock_);
  auto it = objects_.find(name);
  return it == objects_.end() ? Cap_invalid : it->second;
}

namespace {

// Labels of init's gates on its serving thread; the low two bits carry the
// invoker's rights, bits 8 and up an index.
constexpr uint64_t Label_goon = 0x20;
constexpr uint64_t Label_sink = 0x30;
constexpr uint64_t Label_exit = 0x40;
constexpr uint64_t Label_kind = 0xFC;
constexpr uint64_t indexed(uint64_t kind, size_t i) { return (uint64_t(i) << 8) | kind; }

}  // namespace

long System::make_objects() {
  std::lock_guard ol(objects_lock_);
  // Init's own gate for exit signals and the start-up handshake.
  goon_gate_ = cap_alloc();
  if (create_gate(goon_gate_) < 0) return Err::Nomem;
  objects_["ned_goon_signal"] = goon_gate_;
  Cap_idx rom = cap_alloc(), s0 = cap_alloc(), icu = cap_alloc();
  create_rom_ns(rom, "");
  create_sigma0(s0);
  create_icu(icu);
  objects_["rom"] = rom;
  objects_["sigma0"] = s0;
  objects_["icu"] = icu;
  std::map<std::string, bool> described;
  for (const Object &o : d_.objects) {
    if (described[o.name] || (o.kind != Object::Inherit && objects_.count(o.name))) {
      report("init: object %s is defined twice", o.name.c_str());
      return Err::Exist;
    }
    described[o.name] = true;
    if (o.kind == Object::Inherit) {
      Cap_idx c = get_cap(o.name.c_str());
      if (cap_is_invalid(c)) {
        fprintf(stderr, "init: \"%s\" was not given to init\n", o.name.c_str());
        return Err::Noent;
      }
      objects_[o.name] = c;
      continue;
    }
    Cap_idx c = cap_alloc();
    if (o.kind == Object::Empty) {
      cap_make_empty(c);
      objects_[o.name] = c;
      continue;
    }
    long r = o.kind == Object::Semaphore ? create_semaphore(c, o.count) : create_gate(c);
    if (r < 0) return r;
    objects_[o.name] = c;
    if (o.kind == Object::Sink) {
      std::lock_guard l(lock_);
      sinks_.push_back({o.name, c, {}});
    }
  }
  return 0;
}

// A gate init made is bound by the program that receives it with all object
// rights. When every such program has ended, nothing can bind the gate any
// more: a call on it would wait for ever (a message to an unbound gate
// waits for its binder), so init destroys it and every holder's calls fail
// with an IPC error instead.
void System::find_binders() {
  for (const Program &p : d_.programs)
    for (const Program::Cap &c : p.caps) {
      bool made_gate = false;
      for (const Object &o : d_.objects) made_gate |= o.name == c.object && o.kind == Object::Gate;
      if (made_gate && (c.rights & Rights::Obj_all) == Rights::Obj_all)
        binders_[c.object].push_back(p.name);
    }
}

// (2A) Destroys the gates whose binders have all ended, now that `who` has.
// Runs on the serving thread; a stop ends every program and needs none of
// this.
void System::destroy_orphaned_gates(const std::string &who) {
  for (auto &[gate, programs] : binders_) {
    bool concerned = false, all_ended = true;
    for (const std::string &p : programs) {
      concerned |= p == who;
      long v;
      all_ended &= exit_of(p, &v);
    }
    if (!concerned || !all_ended) continue;
    Cap_idx c;
    {
      std::lock_guard l(objects_lock_);
      c = objects_[gate];
      // A program started later finds an empty slot under the name.
      Cap_idx empty = cap_alloc();
      cap_make_empty(empty);
      objects_[gate] = empty;
    }
    cap_free(c);
    fprintf(stderr, "init: %s ended: its gate \"%s\" is destroyed, no other program binds it\n",
            who.c_str(), gate.c_str());
  }
}

std::string System::program_path(const Program &p) const {
  return p.path[0] == '/' ? p.path : bin_dir_ + "/" + p.path;
}

std::vector<std::string> System::program_argv(const Program &p) {
  std::vector<std::string> argv{p.name};
  argv.insert(argv.end(), p.args.begin(), p.args.end());
  return argv;
}

long System::start(const Program &p) {
  Cap_idx task = cap_alloc();
  if (create_task(task) < 0) return Err::Nomem;
  std::vector<Cap_entry> names;
  uint64_t slot = 32;
  for (const Program::Cap &c : p.caps) {
    Cap_idx obj = object(c.object);
    if (cap_is_invalid(obj)) {
      fprintf(stderr, "init: cannot start %s: no object \"%s\" for \"%s\"\n", p.name.c_str(),
              c.object.c_str(), c.name.c_str());
      return Err::Noent;
    }
    Cap_idx dst = cap_from_slot(slot++);
    long r = task_map(task, obj, dst, c.rights);
    if (r < 0) return r;
    Cap_entry e{dst, 0, {}};
    memcpy(e.name, c.name.data(), c.name.size());
    names.push_back(e);
  }
  // Each program reports its end on a gate of its own, labelled with its
  // place in the list of running programs.
  Cap_idx pg = cap_alloc();
  if (create_gate(pg) < 0) return Err::Nomem;
  task_map(task, pg, cap_from_slot(Std_slot::Parent), Rights::RWS);
  task_set_names(task, names);
  std::string path = program_path(p);
  if (access(path.c_str(), X_OK) != 0) {
    fprintf(stderr, "init: cannot start %s: %s: %s\n", p.name.c_str(), path.c_str(), strerror(errno));
    cap_free(task);
    return Err::Noent;
  }
  long r = task_start(task, path, program_argv(p));
  if (r < 0) {
    fprintf(stderr, "init: cannot start %s: error %ld\n", p.name.c_str(), r);
    return r;
  }
  std::lock_guard l(lock_);
  running_.push_back({p.name, task, pg, false, 0});
  if (!cap_is_invalid(serve_thread_))
    gate_bind(pg, serve_thread_, indexed(Label_exit, running_.size() - 1));
  return 0;
}

long System::boot() {
  // Every program's process is made now, all at once: each loads its
  // libraries while init makes the objects and the programs before it
  // start, and its start then only hands it its start-up data. A program
  // whose file is missing is refused at its start, as before.
  for (const Program &p : d_.programs) (void)task_prepare_path(program_path(p), program_argv(p));
  long r = make_objects();
  if (r < 0) return r;
  find_binders();
  auto check = [&](const Send &s) {
    if (!cap_is_invalid(object(s.object))) return true;
    fprintf(stderr, "init: no object \"%s\" to send to\n", s.object.c_str());
    return false;
  };
  phases_.resize(d_.phase_ends.size() + 1);
  for (size_t i = 0; i < d_.phase_ends.size(); ++i) {
    if (!check(d_.phase_ends[i])) return Err::Noent;
    phases_[i].end = &d_.phase_ends[i];
  }
  for (const Program &p : d_.programs) {
    if (p.on_goon) {
      phases_[p.phase].programs.push_back(&p);
      continue;
    }
    if ((r = start(p)) < 0) return r;
  }
  for (const Send &s : d_.sends) {
    if (!check(s)) return Err::Noent;
    pending_sends_.push_back(s);
  }
  return 0;
}

void System::send(const Send &s) {
  Utcb *u = utcb();
  for (size_t i = 0; i < s.words.size(); ++i) u->mr[i] = s.words[i];
  ipc_send(object(s.object), Msg_tag(0, unsigned(s.words.size())));
}

// A go-on message: the next program of the phase, or the phase's end.
void System::go_on() {
  if (phase_ >= phases_.size()) return;
  Phase &ph = phases_[phase_];
  if (!ph.programs.empty()) {
    const Program *p = ph.programs.front();
    ph.programs.pop_front();
    if (start(*p) < 0) fprintf(stderr, "init: %s did not start\n", p->name.c_str());
    return;
  }
  if (!ph.end) return;  // the last phase: nothing more to start
  ++phase_;
  send(*ph.end);
}

int System::pid(const std::string &name) {
  std::lock_guard l(lock_);
  for (const Running &r : running_)
    if (r.name == name && !r.ended) return task_pid(r.task);
  return 0;
}

std::vector<std::vector<uint64_t>> System::sink_messages(const std::string &name) {
  std::lock_guard l(lock_);
  for (const Sink &s : sinks_)
    if (s.name == name) return s.messages;
  return {};
}

void System::stop() {
  Cap_idx serving;
  {
    std::lock_guard l(lock_);
    stop_ = true;
    serving = serve_thread_;
  }
  // A direct send (label 0) wakes the serving thread; before it serves,
  // it sees the flag at its first wait.
  if (!cap_is_invalid(serving)) ipc_send(serving, Msg_tag(0), Timeout_never);
}

bool System::exit_of(const std::string &name, long *value) {
  std::lock_guard l(lock_);
  for (const Running &r : running_)
    if (r.name == name && r.ended) {
      *value = r.value;
      return true;
    }
  return false;
}

// Serves init's gates: each program's exit gate, the sinks and the go-on
// gate of the gateway.
long System::serve(const std::string &exit_with) {
  {
    std::lock_guard l(lock_);
    serve_thread_ = thread_self();
  }
  gate_bind(goon_gate_, serve_thread_, Label_goon);
  {
    std::lock_guard l(lock_);
    for (size_t i = 0; i < running_.size(); ++i)
      gate_bind(running_[i].exit_gate, serve_thread_, indexed(Label_exit, i));
    for (size_t i = 0; i < sinks_.size(); ++i)
      gate_bind(sinks_[i].gate, serve_thread_, indexed(Label_sink, i));
  }
  for (const Send &s : pending_sends_) send(s);
  pending_sends_.clear();
  Utcb *u = utcb();
  for (;;) {
    long done;
    if (!exit_with.empty() && exit_of(exit_with, &done)) return done;
    {
      // A stop that came before this thread served has sent nothing.
      std::lock_guard l(lock_);
      if (stop_) break;
    }
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    {
      std::lock_guard l(lock_);
      if (stop_) break;
    }
    if (t.has_error()) continue;
    if ((label & Label_kind) == Label_goon) {
      // (1) The gateway asks for the next program.
      ipc_reply(Msg_tag(0));
      go_on();
      continue;
    }
    if ((label & Label_kind) == Label_sink) {
      // A server outside the system: recorded and answered.
      {
        std::lock_guard l(lock_);
        size_t i = size_t(label >> 8);
        if (i < sinks_.size()) sinks_[i].messages.emplace_back(u->mr, u->mr + t.words);
      }
      ipc_reply(Msg_tag(0));
      continue;
    }
    std::string who;
    long value;
    if (!note_exit(label, t, &who, &value)) continue;
    if (!exit_with.empty() && who == exit_with) return value;
    if (!who.empty()) destroy_orphaned_gates(who);
  }
  return shutdown();
}

// (2) A program ended: its exit signal on its exit gate.
bool System::note_exit(uint64_t label, Msg_tag t, std::string *who, long *value) {
  if ((label & Label_kind) != Label_exit || t.label != Proto::Parent || t.words < 3) return false;
  *value = long(utcb()->mr[2]);
  bool stopping;
  {
    std::lock_guard l(lock_);
    stopping = stop_;
    size_t i = size_t(label >> 8);
    if (i < running_.size() && !running_[i].ended) {
      running_[i].ended = true;
      running_[i].value = *value;
      *who = running_[i].name;
    }
  }
  const char *name = who->empty() ? "a program" : who->c_str();
  if (stopping && *value == Exit_signal_base + SIGKILL)
    fprintf(stderr, "init: %s stopped\n", name);
  else
    fprintf(stderr, "init: %s ended (exit value %ld)\n", name, *value);
  return true;
}

// Ends every running program and takes their exit signals (the layer
// reaps each process), for at most Shutdown_wait_ms.
long System::shutdown() {
  {
    std::lock_guard l(lock_);
    for (Running &r : running_)
      if (!r.ended) task_kill(r.task);
  }
  uint64_t end = now_us() + Shutdown_wait_ms * 1000;
  for (;;) {
    {
      std::lock_guard l(lock_);
      bool left = false;
      for (const Running &r : running_) left |= !r.ended;
      if (!left) break;
    }
    uint64_t now = now_us();
    if (now >= end) break;
    uint64_t label = 0;
    Msg_tag t = ipc_wait(&label, timeout_rcv_us(end - now));
    if (t.has_error()) continue;
    std::string who;
    long value;
    if (!note_exit(label, t, &who, &value)) ipc_reply(Msg_tag(0));
  }
  return -1;
}

}  // namespace kern::init
