// The init stand-in as a library: the description, its parser and the
// running system (the program ned_init wraps it; tests use it directly).
#pragma once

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
  enum Kind { Gate, Semaphore } kind;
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
};

struct Send {
  std::string object;
  std::vector<uint64_t> words;
};

struct Description {
  std::vector<Object> objects;
  std::vector<Program> programs;
  std::vector<Send> sends;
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

 private:
  struct Running {
    std::string name;
    Cap_idx task;
    Cap_idx exit_gate;
    bool ended;
    long value;
  };
  long make_objects();
  long start(const Program &p);

  Description d_;
  std::string bin_dir_;
  std::map<std::string, Cap_idx> objects_;
  Cap_idx goon_gate_ = Cap_invalid;
  Cap_idx serve_thread_ = Cap_invalid;
  std::deque<const Program *> goon_queue_;
  std::vector<Send> pending_sends_;
  std::mutex lock_;  // guards running_
  std::vector<Running> running_;
};

}  // namespace kern::init
