// The framework's log lines: "[tag] LINE: ", "[tag] warning LINE: " and
// "[tag] error LINE: ", then the message; one line each, written to the
// kernel's log of the program.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void htee_log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#define HLOG(tag, fmt, ...) htee_log_printf("[%s] %d: " fmt, tag, __LINE__, ##__VA_ARGS__)
#define HWARN(tag, fmt, ...) htee_log_printf("[%s] warning %d: " fmt, tag, __LINE__, ##__VA_ARGS__)
#define HERR(tag, fmt, ...) htee_log_printf("[%s] error %d: " fmt, tag, __LINE__, ##__VA_ARGS__)
