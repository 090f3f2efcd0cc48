/*
 * An ordinary normal-world client program, written only to the TEE client
 * API: opens a session to the echo TA and exercises values, temporary,
 * registered, allocated, whole and partial memory references, a short
 * buffer and the failures a client sees. Exit status 0 when every step
 * behaved as the API says.
 */
#include <stdio.h>
#include <string.h>

#include "tee_client_api.h"

static const TEEC_UUID echo_uuid = {
    0x12345678, 0x9abc, 0xdef0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};

#define CHECK(cond)                                           \
  do {                                                        \
    if (!(cond)) {                                            \
      fprintf(stderr, "teec_example: failed: %s (line %d)\n", \
              #cond, __LINE__);                               \
      return 1;                                               \
    }                                                         \
  } while (0)

int main(void) {
  TEEC_Context ctx;
  TEEC_Session sess;
  TEEC_Operation op;
  TEEC_SharedMemory reg, alloc;
  uint32_t origin = 0;
  char text[] = "hello";
  char regbuf[] = "abcdef";
  char out[8];
  TEEC_Result r;

  CHECK(TEEC_InitializeContext(NULL, &ctx) == TEEC_SUCCESS);

  /* Open, public login. */
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  r = TEEC_OpenSession(&ctx, &sess, &echo_uuid, TEEC_LOGIN_PUBLIC, NULL, &op, &origin);
  CHECK(r == TEEC_SUCCESS);
  CHECK(origin == TEEC_ORIGIN_TRUSTED_APP);

  /* A value both ways. */
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  op.params[0].value.a = 41;
  CHECK(TEEC_InvokeCommand(&sess, 1, &op, &origin) == TEEC_SUCCESS);
  CHECK(op.params[0].value.a == 42 && op.params[0].value.b == 84);

  /* A temporary reference both ways. */
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  op.params[0].tmpref.buffer = text;
  op.params[0].tmpref.size = 5;
  CHECK(TEEC_InvokeCommand(&sess, 2, &op, &origin) == TEEC_SUCCESS);
  CHECK(memcmp(text, "olleh", 5) == 0);

  /* Registered memory, a partial reference inside it. */
  reg.buffer = regbuf;
  reg.size = 6;
  reg.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
  CHECK(TEEC_RegisterSharedMemory(&ctx, &reg) == TEEC_SUCCESS);
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  op.params[0].memref.parent = &reg;
  op.params[0].memref.offset = 1;
  op.params[0].memref.size = 4;
  CHECK(TEEC_InvokeCommand(&sess, 2, &op, &origin) == TEEC_SUCCESS);
  CHECK(memcmp(regbuf, "aedcbf", 6) == 0);

  /* Allocated memory as a whole reference; a short output buffer first. */
  alloc.size = 3;
  alloc.flags = TEEC_MEM_INPUT;
  CHECK(TEEC_AllocateSharedMemory(&ctx, &alloc) == TEEC_SUCCESS);
  memcpy(alloc.buffer, "xyz", 3);
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_WHOLE, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
  op.params[0].memref.parent = &alloc;
  op.params[1].tmpref.buffer = out;
  op.params[1].tmpref.size = 2;
  r = TEEC_InvokeCommand(&sess, 3, &op, &origin);
  CHECK(r == TEEC_ERROR_SHORT_BUFFER);
  CHECK(op.params[1].tmpref.size == 3);
  op.params[1].tmpref.size = sizeof(out);
  CHECK(TEEC_InvokeCommand(&sess, 3, &op, &origin) == TEEC_SUCCESS);
  CHECK(op.params[1].tmpref.size == 3 && memcmp(out, "XYZ", 3) == 0);

  /* What the API refuses itself. */
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  op.params[0].memref.parent = &alloc; /* an input-only block */
  op.params[0].memref.offset = 0;
  op.params[0].memref.size = 1;
  CHECK(TEEC_InvokeCommand(&sess, 2, &op, &origin) == TEEC_ERROR_BAD_PARAMETERS);
  CHECK(origin == TEEC_ORIGIN_API);
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  op.params[0].memref.parent = &reg;
  op.params[0].memref.offset = 4;
  op.params[0].memref.size = 3; /* past the end of its block */
  CHECK(TEEC_InvokeCommand(&sess, 2, &op, &origin) == TEEC_ERROR_BAD_PARAMETERS);

  /* A TA that is not there: the TEE says so. */
  {
    TEEC_Session none;
    TEEC_UUID other = echo_uuid;
    other.timeLow ^= 1;
    r = TEEC_OpenSession(&ctx, &none, &other, TEEC_LOGIN_PUBLIC, NULL, NULL, &origin);
    CHECK(r == TEEC_ERROR_ITEM_NOT_FOUND);
    CHECK(origin == TEEC_ORIGIN_TEE);
  }

  TEEC_RequestCancellation(&op);
  TEEC_ReleaseSharedMemory(&alloc);
  CHECK(alloc.buffer == NULL);
  TEEC_ReleaseSharedMemory(&reg);
  TEEC_CloseSession(&sess);
  TEEC_FinalizeContext(&ctx);
  printf("teec_example: ok\n");
  return 0;
}
