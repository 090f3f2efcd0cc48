// Token_gate: a lock used as a semaphore with a single token, taken by one
// thread and released by another (the gateway's start gates and the
// answer gate of each service). Releasing a free gate has no effect. It is
// a binary kernel semaphore.
#pragma once

#include "kern/caps.h"
#include "kern/factory.h"

class Token_gate {
 public:
  Token_gate() = default;
  ~Token_gate() {
    if (!kern::cap_is_invalid(sem_)) kern::cap_free(sem_);
  }
  Token_gate(const Token_gate &) = delete;
  Token_gate &operator=(const Token_gate &) = delete;

  // Makes the semaphore, holding its token when `token`. False when no
  // semaphore can be made.
  bool init(bool token) {
    kern::Cap_idx s = kern::cap_alloc();
    if (kern::cap_is_invalid(s)) return false;
    if (kern::create_semaphore(s, token ? 1 : 0, true) < 0) {
      kern::cap_free(s);
      return false;
    }
    sem_ = s;
    return true;
  }
  bool valid() const { return !kern::cap_is_invalid(sem_); }

  // Waits, without limit, for the token.
  void take() { (void)kern::sem_down(sem_); }
  // Gives the token back; never waits.
  void release() { (void)kern::sem_up(sem_); }

 private:
  kern::Cap_idx sem_ = kern::Cap_invalid;
};
