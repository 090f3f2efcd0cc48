// Log lines of the command-queue service.
//
// Framework log lines take three forms, "[%s] %d: ", "[%s] warning %d: " and
// "[%s] error %d: ", filled with the module's tag ("CMDQ") and the source
// line. Each format below is written whole, beginning with those two
// placeholders; CMDQ_INFO and CMDQ_ERR supply the tag and the line.
//
// The lines go to a sink: by default standard error. The service runtime
// installs its own with cmdq_set_log_sink when the service starts, so the
// libraries here need nothing of it.
#pragma once

enum : int { CMDQ_LOG_INFO = 0, CMDQ_LOG_WARN = 1, CMDQ_LOG_ERROR = 2 };

inline constexpr char CMDQ_LOG_TAG[] = "CMDQ";

// Receives one finished line (without a newline) and its level.
using cmdq_log_sink = void (*)(int level, const char *line);

// Installs a sink; nullptr restores standard error.
void cmdq_set_log_sink(cmdq_log_sink sink);

void cmdq_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#define CMDQ_INFO(format, ...) cmdq_log(CMDQ_LOG_INFO, format, CMDQ_LOG_TAG, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define CMDQ_ERR(format, ...) cmdq_log(CMDQ_LOG_ERROR, format, CMDQ_LOG_TAG, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
