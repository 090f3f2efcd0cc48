// Collects the lines the command-queue libraries log, for the length of one
// test.
#pragma once

#include <string>
#include <vector>

#include "cmdq_log.h"

class Cmdq_log_capture {
 public:
  Cmdq_log_capture() {
    lines().clear();
    cmdq_set_log_sink([](int level, const char *line) { lines().push_back(line); });
  }
  ~Cmdq_log_capture() { cmdq_set_log_sink(nullptr); }
  Cmdq_log_capture(const Cmdq_log_capture &) = delete;
  Cmdq_log_capture &operator=(const Cmdq_log_capture &) = delete;

  static std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
  }
};
