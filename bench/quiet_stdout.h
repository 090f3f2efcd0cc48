// The standard output of this process, and of every program it starts
// meanwhile, goes nowhere while an object of this class lives: the TEE's
// lines would bury the benchmarks' table.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace bench {

class Quiet_stdout {
 public:
  Quiet_stdout() {
    std::cout.flush();
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~Quiet_stdout() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  Quiet_stdout(const Quiet_stdout &) = delete;
  Quiet_stdout &operator=(const Quiet_stdout &) = delete;

 private:
  int saved_;
};

}  // namespace bench
