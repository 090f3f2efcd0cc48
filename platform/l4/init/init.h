// The init stand-in as a library: the description, its parser and the
// running system (the program ned_init wraps it; tests use it directly).
#pragma once

#include <atomic>
#include <deque>
#include <istream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kern/types.h"

namespace kern::init {

struct Object {
  std::string name;
  // Gate, Semaphore: made by init. Inherit: taken from init's own table.
  // Sink: a gate that init serves itself, answering every call with 0.
  // Empty: a slot with nothing behind it.
  enum Kind { Gate, Semaphore, Inherit, Sink, Empty } kind;
  unsigned count;
};

struct Program {
  struct Cap {
    std::string name, object;
    uint8_t rights;
  };
  std::string name, path;
  std::vector<std::string> args;
  std::vector<Cap> caps;
  bool on_goon = false;
  unsigned phase = 0;  // the go-on phase it belongs to (phase statements before it)
};

struct Send {
  std::string object;
  std::vector<uint64_t> words;
};

struct Description {
  std::vector<Object> objects;
  std::vector<Program> programs;
  std::vector<Send> sends;
  std::vector<Send> phase_ends;  // what ends go-on phase i
};

// Reads a description; false with a message naming the line on error.
bool parse(std::istream &in, Description &d, std::string &err);

class System {
 public:
  System(Description d, std::string bin_dir);
  ~System();  // kills the programs still running

  // Makes the objects and starts the "now" programs; a program that cannot
  // start is reported with its name and ends the boot.
  long boot();
  // Serves exits and go-on messages; returns the exit value of `exit_with`
  // when it ends (never returns without one).
  long serve(const std::string &exit_with);

  Cap_idx object(const std::string &name) const;
  bool exit_of(const std::string &name, long *value);
  // Process id of a running program, 0 if none.
  int pid(const std::string &name);
  // The messages a sink has received (their words), in order.
  std::vector<std::vector<uint64_t>> sink_messages(const std::string &name);
  // Ends serve() from another thread: it ends the running programs, takes
  // their exit signals and returns -1.
  void stop();
  static constexpr uint64_t Shutdown_wait_ms = 5000;

 private:
  struct Running {
    std::string name;
    Cap_idx task;
    Cap_idx exit_gate;
    bool ended;
    long value;
  };
  struct Phase {
    std::deque<const Program *> programs;
    const Send *end = nullptr;  // sent when the phase has no program left
  };
  struct Sink {
    std::string name;
    Cap_idx gate;
    std::vector<std::vector<uint64_t>> messages;
  };
  long make_objects();
  void find_binders();
  void destroy_orphaned_gates(const std::string &who);
  long start(const Program &p);
  std::string program_path(const Program &p) const;
  static std::vector<std::string> program_argv(const Program &p);
  void go_on();
  void send(const Send &s);
  bool note_exit(uint64_t label, Msg_tag t, std::string *who, long *value);
  long shutdown();

  Description d_;
  std::string bin_dir_;
  mutable std::mutex objects_lock_;  // guards objects_
  std::map<std::string, Cap_idx> objects_;
  // The gates init made, each with the programs that receive it with the
  // rights to bind it (read by the serving thread only).
  std::map<std::string, std::vector<std::string>> binders_;
  Cap_idx goon_gate_ = Cap_invalid;
  std::atomic<Cap_idx> serve_thread_{Cap_invalid};
  std::vector<Phase> phases_;
  size_t phase_ = 0;  // the phase go-on messages serve now
  std::vector<Send> pending_sends_;
  std::mutex lock_;  // guards running_, sinks_ and stop_
  std::vector<Running> running_;
  std::vector<Sink> sinks_;
  bool stop_ = false;
};

}  // namespace kern::init
