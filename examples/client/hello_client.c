/*
 * hello_client: a normal-world program built outside the tree against the
 * installed TEE client library, the way any program is built against a
 * system library:
 *
 *   cc hello_client.c $(pkg-config --cflags --libs teec) -o hello_client
 *
 *   hello_client        test_kta adds two numbers
 *   hello_client ta     hello_ta (examples/ta), signed and put under the
 *                       normal world's root, adds them and greets
 *
 * It names no device: the library finds the TEE where every client looks.
 * It opens a session to the TA, invokes one command and closes the
 * session. Exit status 0 when all of it succeeded.
 */
#include <stdio.h>
#include <string.h>

#include <tee_client_api.h>

static const TEEC_UUID test_kta = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
static const TEEC_UUID hello_ta = {
    0x7a1f3c52, 0x0d4e, 0x4b6a, {0x8e, 0x21, 0x5c, 0x9b, 0x0f, 0x3d, 0x6a, 0x47}};

enum { CMD_ADD = 1, CMD_HELLO = 1 };

/* test_kta: {20, 22} in, {42, 440} out. */
static TEEC_Result add(TEEC_Session *sess, uint32_t *origin) {
  TEEC_Operation op;
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
  op.params[0].value.a = 20;
  op.params[0].value.b = 22;
  TEEC_Result r = TEEC_InvokeCommand(sess, CMD_ADD, &op, origin);
  if (r != TEEC_SUCCESS) return r;
  printf("hello_client: 20 + 22 = %u\n", op.params[1].value.a);
  return op.params[1].value.a == 42 ? TEEC_SUCCESS : TEEC_ERROR_GENERIC;
}

/* hello_ta: {20, 22} becomes {42, 440}, and the greeting comes back. */
static TEEC_Result hello(TEEC_Session *sess, uint32_t *origin) {
  char greeting[64] = {0};
  TEEC_Operation op;
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
  op.params[0].value.a = 20;
  op.params[0].value.b = 22;
  op.params[1].tmpref.buffer = greeting;
  op.params[1].tmpref.size = sizeof(greeting) - 1;
  TEEC_Result r = TEEC_InvokeCommand(sess, CMD_HELLO, &op, origin);
  if (r != TEEC_SUCCESS) return r;
  printf("hello_client: hello_ta: 20 + 22 = %u, 20 * 22 = %u, \"%s\"\n", op.params[0].value.a,
         op.params[0].value.b, greeting);
  return op.params[0].value.a == 42 && op.params[0].value.b == 440 ? TEEC_SUCCESS : TEEC_ERROR_GENERIC;
}

int main(int argc, char **argv) {
  const int ta = argc > 1 && strcmp(argv[1], "ta") == 0;
  TEEC_Context ctx;
  TEEC_Session sess;
  uint32_t origin = 0;
  TEEC_Result r = TEEC_InitializeContext(NULL, &ctx);
  if (r != TEEC_SUCCESS) {
    fprintf(stderr, "hello_client: no TEE (0x%08x)\n", r);
    return 1;
  }
  r = TEEC_OpenSession(&ctx, &sess, ta ? &hello_ta : &test_kta, TEEC_LOGIN_USER, NULL, NULL, &origin);
  if (r != TEEC_SUCCESS) {
    fprintf(stderr, "hello_client: open failed: 0x%08x origin %u\n", r, origin);
    TEEC_FinalizeContext(&ctx);
    return 1;
  }
  r = ta ? hello(&sess, &origin) : add(&sess, &origin);
  if (r != TEEC_SUCCESS) fprintf(stderr, "hello_client: invoke failed: 0x%08x origin %u\n", r, origin);
  TEEC_CloseSession(&sess);
  TEEC_FinalizeContext(&ctx);
  return r == TEEC_SUCCESS ? 0 : 1;
}
