// Log lines of the fingerprint libraries. Each library names its source
// (the core "fp_client_api_ipc", each front end its own, the adapter
// "fp_client_api_adapter") rather than its file, because one front-end
// source is built three times under three names.
#pragma once

#include "wy_log.h"

// "[source:line/function]<err>" and the message, for a given place.
#define FP_ERR_AT(src, fn, line, fmt, ...) \
  wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s" fmt, src, line, fn, "", ##__VA_ARGS__)
// The same for the place where it is written.
#define FP_ERR(src, fmt, ...) FP_ERR_AT(src, __func__, __LINE__, fmt, ##__VA_ARGS__)
