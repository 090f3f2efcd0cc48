// Test fixture: the standard output of this process and of every program it
// starts from now on (the TEE's programs and TAs inherit it), into a file
// of its own; shown on the error stream when a test fails. Made before the
// TEE boots, it holds every line of the TEE's programs and TAs.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace teetest {

class Tee_output {
 public:
  Tee_output() {
    fflush(stdout);
    fd_ = memfd_create("tee-output", 0);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~Tee_output() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (::testing::Test::HasFailure()) fprintf(stderr, "--- output ---\n%s\n", text().c_str());
    close(fd_);
  }
  Tee_output(const Tee_output &) = delete;
  Tee_output &operator=(const Tee_output &) = delete;
  std::string text() const {
    fflush(stdout);
    std::string s(size_t(lseek(fd_, 0, SEEK_END)), '\0');
    (void)!pread(fd_, s.data(), s.size(), 0);
    return s;
  }

 private:
  int fd_ = -1, saved_ = -1;
};

}  // namespace teetest
