// The handlers of the notification commands NQ_CMD_* that arrive on
// NQ_RING_CMD, each run on a worker with the worker's copy of the entry.
// Every one of them is answered after it returns, whatever it did.
#pragma once

#include <cstdint>

#include "nq_memory.h"

class Nq_dispatcher;

// The forward table: five servers outside the TEE, by forward id.
struct nq_forward_row {
  uint64_t id;
  const char *cap_name;
};
extern const nq_forward_row nq_forward_table[5];

void handle_forward_open(nq_entry *e);      // NQ_CMD_FORWARD_OPEN
void setup_secure_service(nq_entry *e);     // NQ_CMD_SETUP_SECURE_SERVICE
void handle_boot_tee(nq_entry *e);          // NQ_CMD_BOOT_TEE
void handle_clientapi_request(nq_entry *e); // NQ_CMD_CLIENTAPI
void handle_forward_close(nq_entry *e);     // NQ_CMD_FORWARD_CLOSE
void handle_config_request(nq_entry *e);    // NQ_CMD_CONFIG

// SST_KEY_WRITE_LOG_KEY on "sst_key": 0; -1 when "sst_key" is missing or
// invalid; -2 when the call failed or was refused.
int sst_write_log_key();

// The seven rows: six async ones (answered), then the sync row of
// NQ_CMD_REE_ANSWER.
void register_handlers(Nq_dispatcher &d);
