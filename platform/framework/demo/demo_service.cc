// The demo service: one port on the service runtime, a few commands that
// show the runtime's paths (replies, memory parameters, a request to the
// normal world, a dropped client, the program's end).
#include <cstring>

#include "demo_service.h"
#include "htee_api.h"
#include "htee_log.h"
#include "htee_serv.h"

namespace {

constexpr const char *Tag = "demo";

// The settings alternate key and value: a minimum heap of 0x4000 (16384) bytes, then a minimum
// stack of 0x2000 (8192) bytes.
HTEE_APP_MANIFEST const trusty_app_manifest<2> manifest = {
    {0xde3a0001, 0x6f2b, 0x47ee, {0x9c, 0x1d, 0x00, 0x00, 0x00, 0x00, 0xde, 0x30}},
    {TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE, 0x4000, TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE, 0x2000}};

// Passes the two input values on in a parameter array of its own, so that only the answer and the
// call's return code are written back to the client's parameters. It returns 0 even when the call
// fails, so the client has to look at params[3] to learn of that.
int ree_op(uint32_t command, vq_param params[4]) {
  vq_param p[4] = {};
  p[0].value.a = params[0].value.a;
  p[1].value.a = params[1].value.a;
  int rc = HTEE_ReeServiceCall(999, command, 0x10202, p);
  params[2].value.a = p[2].value.a;
  params[3].value.a = uint32_t(rc);
  HLOG(Tag, "normal world answered %u for command %u (rc %d)", p[2].value.a, command, rc);
  return 0;
}

int handler(uint32_t session, uint32_t command, uint32_t types, vq_param params[4]) {
  switch (command) {
    case DEMO_NOP:
      return 0;
    case DEMO_ECHO:
      // The types must be checked before the parameters are used as memory buffers.
      if (types != 0x20504) return int(TZ_RESULT_ERROR_BAD_FORMAT);
      {
        // The smaller size wins: 100 bytes echoed into a 64-byte buffer copy 64, and params[2]
        // reports 64.
        uint32_t n = params[0].mem.size < params[1].mem.size ? params[0].mem.size : params[1].mem.size;
        memcpy(params[1].mem.buffer, params[0].mem.buffer, n);
        params[2].value.a = n;
      }
      return 0;
    case DEMO_ADD_VIA_REE:
      return ree_op(1, params);
    case DEMO_MUL_VIA_REE:
      return ree_op(2, params);
    case DEMO_VERSION: {
      char v[fwk::Version_max] = {};
      HTEE_GetVersion(v);
      size_t n = strnlen(v, sizeof v) + 1;
      if (params[0].mem.size < n) n = params[0].mem.size;
      memcpy(params[0].mem.buffer, v, n);
      return 0;
    }
    case DEMO_PANIC:
      // No break follows, so panic must not return, or control would run on into DEMO_EXIT.
      fwk::panic("the demo was asked to panic");
    case DEMO_EXIT:
      HLOG(Tag, "exiting with %u", params[0].value.a);
      fwk::exit(int(params[0].value.a));
    case DEMO_DROP:
      return VQ_DROP_CLIENT;
    case DEMO_BAD_FORMAT:
      params[0].value.a = TZ_RESULT_ERROR_BAD_FORMAT;
      return int(TZ_RESULT_ERROR_BAD_FORMAT);
    case DEMO_LEAVE_OUTPUT:
      return 0;
    default:
      HLOG(Tag, "session %u: unknown command %u", session, command);
      return 0;
  }
}

int on_disconnect(int channel, const vq_service_def *) {
  HLOG(Tag, "client on channel %d gone", channel);
  return 0;
}

const vq_service_def services[] = {
    {DEMO_PORT, 8, 4096, 3, 0, 0, {}, nullptr, nullptr, on_disconnect, handler},
};
// Holds one state per entry of services. The count given to htee_serv_main has to match both
// arrays, so a new service changes all three places.
vq_srv_state states[1];

}  // namespace

int main() { return htee_serv_main(Tag, services, 1, states); }
