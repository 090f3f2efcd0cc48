// vq_dl's handler and its port's callbacks.
#pragma once

#include <cstdint>

#include "htee_serv.h"

// main.cc puts these four functions into its one-entry service table and hands that table, with
// this tag, to htee_serv_main.
inline constexpr const char *DL_TAG = "HTEE_APP_MGMT";

int HTEE_DL_service_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]);
void DL_init(const vq_service_def *def);
int DL_connect(int channel, const vq_service_def *def);
int DL_disconnect(int channel, const vq_service_def *def);
