// vq_echo's pieces: the command handler and the groups of commands it
// hands on, the utility checks the suites share, the deferred test and the
// software timers.
#pragma once

#include <cstdint>

#include "echo_proto.h"
#include "htee_api.h"
#include "vq_msg.h"

namespace echo {

constexpr const char *Tag = "Echo-server";

// --- utilities -------------------------------------------------------------------------------

// Fills size - 1 bytes with 'z' and a NUL: 1, or -1 for a null buffer.
int str_write_size(char *buffer, uint32_t size);
// 1 when the buffer holds a string of size - 1 'z' characters, else 0.
int check_str(const char *buffer, uint32_t size);
// The GP parameter rewrite: the first min(512, size) bytes must all be 'c';
// every byte at an index divisible by 3 becomes 'd'. The index of the first
// byte that was not 'c' (the rewrite still happens), or -1 when all were.
// A buffer whose first byte is not 'c' is left alone: -2.
int gp_mem_rewrite(uint8_t *buffer, uint32_t size);

// Every u32 of the first size bytes equals the pattern (the first one that
// does not is logged).
bool check_pattern(const uint8_t *va, uint32_t size, uint32_t pattern);

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// --- command groups ------------------------------------------------------------------------------

int mem_command(uint32_t command, uint32_t paramTypes, vq_param p[4]);  // memory, shared, chunk, areas
bool is_mem_command(uint32_t command);
int syscall_test(uint32_t session, vq_param p[4]);                      // 0x1234
int int_ipc_server_test(vq_param p[4]);                                 // 0x7000
int internal_ipc_test();                                                // 22
int connect_ca_to_ha(vq_param p[4]);                                    // 0x9000
int chm_tee_test(vq_param p[4]);                                        // 0x8002
int m4u_command(uint32_t command);                                      // 0x7E4 to 0x7E7
void test_all_ut();                                                     // 0x9999
int dma_test(vq_param p[4]);                                            // 0x6100
// 24; vq_test adds one line after the hyperbolic tangent.
int runtime_test(bool tanh_line);
int rtc_test(vq_param p[4]);                                            // 19
void timers_clear();
void sw_timer_test();                                                   // 23
int get_mutex(vq_param p[4]);                                           // 0x2345
void arm_deferred_test();                                               // 0x2347
// Runs the deferred test once when armed (main, after every wake-up).
void run_deferred_test();

}  // namespace echo

int vq_serviceCall_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]);
