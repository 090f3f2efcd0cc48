/*
 * hello_client: a normal-world program built outside the tree against the
 * installed TEE client library, the way any program is built against a
 * system library:
 *
 *   cc hello_client.c $(pkg-config --cflags --libs teec) -o hello_client
 *
 * It names no device: the library finds the TEE where every client looks.
 * It opens a session to the test TA "test_kta", adds two numbers there and
 * closes the session. Exit status 0 when all of it succeeded.
 */
#include <stdio.h>
#include <string.h>

#include <tee_client_api.h>

static const TEEC_UUID test_kta = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};

enum { CMD_ADD = 1 };

int main(void) {
  TEEC_Context ctx;
  TEEC_Session sess;
  TEEC_Operation op;
  uint32_t origin = 0;
  TEEC_Result r = TEEC_InitializeContext(NULL, &ctx);
  if (r != TEEC_SUCCESS) {
    fprintf(stderr, "hello_client: no TEE (0x%08x)\n", r);
    return 1;
  }
  r = TEEC_OpenSession(&ctx, &sess, &test_kta, TEEC_LOGIN_USER, NULL, NULL, &origin);
  if (r != TEEC_SUCCESS) {
    fprintf(stderr, "hello_client: open failed: 0x%08x origin %u\n", r, origin);
    TEEC_FinalizeContext(&ctx);
    return 1;
  }
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
  op.params[0].value.a = 20;
  op.params[0].value.b = 22;
  r = TEEC_InvokeCommand(&sess, CMD_ADD, &op, &origin);
  if (r == TEEC_SUCCESS) printf("hello_client: 20 + 22 = %u\n", op.params[1].value.a);
  else fprintf(stderr, "hello_client: invoke failed: 0x%08x origin %u\n", r, origin);
  TEEC_CloseSession(&sess);
  TEEC_FinalizeContext(&ctx);
  return r == TEEC_SUCCESS && op.params[1].value.a == 42 ? 0 : 1;
}
