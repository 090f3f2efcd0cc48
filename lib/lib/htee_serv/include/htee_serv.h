// htee_serv: the server side of every framework service program.
//
// A program declares its services as a table of vq_service_def (one port
// each) and runs one thread that waits on all its handles for ever: the
// runtime creates the ports, accepts clients and checks their identity,
// keeps a ring of fetched messages per channel, hands each request to the
// service's handler, sends the reply, and lets a handler send a request of
// its own to the normal-world client being served (HTEE_ReeServiceCall).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fwk/sys.h"
#include "vq_msg.h"

struct vq_service_def;

// Every cookie the runtime sets begins with the procedure that handles the
// handle's events.
using vq_event_proc = void (*)(const fwk::uevent *ev, uint8_t *buffer, size_t length);
struct vq_cookie {
  vq_event_proc proc;
  void *self;
};

struct vq_service_def {
  const char *name;
  uint32_t msg_num;
  uint64_t msg_size;
  uint32_t port_flags;
  uint64_t port_state_size;
  uint64_t reserved;
  uuid_t allowed_client;  // all zero: every client
  void (*init)(const vq_service_def *def);
  int (*connect)(int channel, const vq_service_def *def);     // -9 refuses the channel
  int (*disconnect)(int channel, const vq_service_def *def);
  int (*handler)(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]);
};

struct vq_srv_state {
  const vq_service_def *def;
  int port;  // -1 when closed
  void *port_state;
  vq_cookie cookie;  // {HTEE_handle_port, this record}
  uint64_t unused;
};

struct vq_chan_state {
  vq_cookie cookie;  // {HTEE_handle_chan, this record}
  int (*handler)(uint32_t, uint32_t, uint32_t, vq_param *);
  const vq_service_def *def;
  uint32_t msg_num;
  uint32_t pending, read_idx, write_idx;
  int channel;
  uuid_t peer;  // the client's identity, from accept
  fwk::ipc_msg_info slots[];
};

// A program's manifest, in section ".trusty_app.manifest": its UUID, then
// {key, value} pairs (key 2 heap, key 1 stack, in bytes).
template <size_t N>
struct trusty_app_manifest {
  uuid_t uuid;
  uint32_t config[2 * N];
};
enum : uint32_t { TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE = 1, TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE = 2 };
#define HTEE_APP_MANIFEST __attribute__((section(".trusty_app.manifest"), used))

// Requests of a service to its normal-world client.
enum : uint32_t {
  REE_SERVICE_CMD_ADD = 1,
  REE_SERVICE_CMD_MUL = 2,
  REE_SERVICE_CMD_THREAD_CPU = 3,
  REE_SERVICE_CMD_SEMA_CPU = 4,
  REE_SERVICE_CMD_TEE_INIT_CTX = 5,
  REE_SERVICE_CMD_TEE_FINAL_CTX = 6,
  REE_SERVICE_CMD_TEE_OPEN_SE = 7,
  REE_SERVICE_CMD_TEE_CLOSE_SE = 8,
  REE_SERVICE_CMD_TEE_INVOKE_CMD = 9,
};

// The handler's result that drops the client.
constexpr int VQ_DROP_CLIENT = -9;

extern const uuid_t zero_uuid;
// The channel of the request being handled.
extern int vq_handle;
// The identity of the client whose request is being handled.
const uuid_t *vq_current_peer();

int init_services(const vq_service_def *services, size_t count, vq_srv_state *states);
void kill_services(const vq_service_def *services, size_t count, vq_srv_state *states);
int _create_service(const vq_service_def *def, vq_srv_state *state);
void _destroy_service(vq_srv_state *state);
void dispatch_event(const fwk::uevent *ev, uint8_t *buffer, size_t length);
void HTEE_handle_port(const fwk::uevent *ev, uint8_t *buffer, size_t length);
void HTEE_handle_chan(const fwk::uevent *ev, uint8_t *buffer, size_t length);
int HTEE_handle_msg(const fwk::uevent *ev, uint8_t *buffer, size_t length);
int uuid_compare(const uuid_t *a, const uuid_t *b);
int HTEE_ReeServiceCall(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]);

// What every program's main does: init_services (on failure the line
// "Failed (%d) to init service" under `tag`, kill_services, -1), then waits
// on all handles for ever, passing each event to dispatch_event with the
// program's 4096-byte receive buffer.
int htee_serv_main(const char *tag, const vq_service_def *services, size_t count, vq_srv_state *states);
// One wait and its dispatch, for programs that do their own work between
// waits.
void htee_serv_wait_once(const char *tag, uint8_t *msg_buf);
