// What the files of libwYgp_ex share.
#pragma once

#include "tee_gp_ex.h"

// What the library exports: its API; the rest is hidden.
#define GP_EX_EXPORT __attribute__((visibility("default")))
