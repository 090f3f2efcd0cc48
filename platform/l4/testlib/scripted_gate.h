// A scripted peer: a gate served by a thread of this process that records
// each message it receives (label, words, items, the gate's label) and
// answers as the test says: a script that fills the answer's registers, a
// fixed reply (label, words and one capability item), or no answer at all.
// With a name, the gate stands under that name in this task's table for
// the peer's life.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "kern/ipc.h"
#include "kern/types.h"

namespace kern::test {

class Scripted_gate {
 public:
  struct Msg {
    int64_t label;
    unsigned items;
    uint64_t gate_label;               // with the invoker's rights in its two low bits
    std::vector<uint64_t> words;       // the untyped words
    std::vector<uint64_t> item_words;  // two per item, as received
  };
  // What a script answers: the tag of the reply whose registers it filled,
  // or silence.
  struct Answer {
    bool silent = false;
    Msg_tag tag{0};
  };
  using Script = std::function<Answer(const Msg &, Utcb *)>;
  // A fixed reply: label and words, and `cap` as its one item (sent with
  // read, write and special rights and all object rights; with `with_item`
  // an item is sent even for an invalid capability).
  struct Reply {
    int64_t label = 0;
    std::vector<uint64_t> words;
    Cap_idx cap = Cap_invalid;
    bool with_item = false;
  };

  // Answers label 0 with no words until told otherwise.
  explicit Scripted_gate(Script script = nullptr, const char *name = nullptr);
  explicit Scripted_gate(const char *name) : Scripted_gate(nullptr, name) {}
  ~Scripted_gate();
  Scripted_gate(const Scripted_gate &) = delete;
  Scripted_gate &operator=(const Scripted_gate &) = delete;

  Cap_idx gate() const { return gate_; }
  void script(Script s);
  void answer(Reply r);

  std::vector<Msg> msgs();
  // Waits (real time, bounded) until n messages have come.
  bool wait_msgs(size_t n, int ms = 10000);

 private:
  void serve();

  const char *name_;
  Cap_idx gate_;
  std::thread thread_;
  std::mutex lock_;  // guards script_, msgs_, self_
  std::condition_variable cv_;
  Script script_;
  std::vector<Msg> msgs_;
  Cap_idx self_ = Cap_invalid;
  std::atomic<bool> stop_{false};
};

}  // namespace kern::test
