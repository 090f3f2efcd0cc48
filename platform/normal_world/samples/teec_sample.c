/*
 * teec_sample: a normal-world client program written only to the TEE
 * client API. It opens a session to the test TA "test_kta"
 * (01020304-0506-0708-090a-0b0c0d0e0f80), invokes commands with values and
 * memory references, writes one block of the TA's RPMB region and reads it
 * back, has the TA keep a string in an encrypted file of its storage client
 * and read it back, closes the session, then has the test TA "test_se"
 * (01020304-0506-0708-090a-0b0c0d0e0f5e) read the embedded secure
 * element's ATR and send it one echo APDU, then one APDU through a secure
 * channel at level 3, and prints what happened. Given the normal world's
 * root directory, it also shows the file the normal world holds: 48 bytes
 * of header more than the string, and ciphertext only. Exit status 0 when
 * every step succeeded.
 *
 *   teec_sample [--root <dir>] [device]
 *
 * Without a device the TEE is found where every client looks for it;
 * <dir> is the normal world's root directory.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tee_client_api.h"

static const TEEC_UUID test_kta = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};

static const TEEC_UUID test_se = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x5e}};

static const TEEC_UUID test_kta_enc = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xa1}};

/* The commands of test_kta used here. */
enum {
  CMD_ADD = 1,
  CMD_REVERSE = 2,
  CMD_UPPER = 3,
  CMD_STATS = 10,
  CMD_RPMB_KEY = 13,
  CMD_RPMB_WRITE = 15,
  CMD_RPMB_READ = 16,
  CMD_STORE = 40,
  CMD_LOAD = 41
};
/* The TA's file, below the storage directory of the normal world. */
static const char stored_name[] = "teec_sample.txt";
static const char storage_dir[] = "/data/vendor/pqs/";

/* test_se: p0 out the ATR, p1 in data, p2 out the echo applet's answer;
 * p0 in {security level}, p1 in data, p2 out the secure applet's answer to
 * the data sent through a secure channel. */
enum { CMD_SE_ATR_AND_ECHO = 20, CMD_SE_SECURE_ROUND_TRIP = 31 };

static int step(const char *what, TEEC_Result r, uint32_t origin) {
  printf("client: %-34s result 0x%08x origin %u\n", what, r, origin);
  fflush(stdout);
  return r == TEEC_SUCCESS ? 0 : 1;
}

static void print_hex(const char *what, const uint8_t *b, size_t n) {
  printf("client:   %s (%zu bytes):", what, n);
  for (size_t i = 0; i < n; ++i) printf(" %02X", b[i]);
  printf("\n");
}

/* A session without parameters; 0 when it opened. */
static int open_session(TEEC_Context *ctx, TEEC_Session *sess, const TEEC_UUID *uuid, const char *what) {
  TEEC_Operation op;
  uint32_t origin = 0;
  memset(&op, 0, sizeof(op));
  TEEC_Result r = TEEC_OpenSession(ctx, sess, uuid, TEEC_LOGIN_PUBLIC, NULL, &op, &origin);
  return step(what, r, origin);
}

/* test_se: the eSE's answer to reset and one echo APDU through it. */
static int secure_element(TEEC_Context *ctx) {
  TEEC_Session sess;
  TEEC_Operation op;
  uint32_t origin = 0;
  if (open_session(ctx, &sess, &test_se, "TEEC_OpenSession test_se")) return 1;
  uint8_t atr[64], answer[64];
  char data[] = "hello eSE";
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_OUTPUT, TEEC_MEMREF_TEMP_INPUT,
                                   TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
  op.params[0].tmpref.buffer = atr;
  op.params[0].tmpref.size = sizeof(atr);
  op.params[1].tmpref.buffer = data;
  op.params[1].tmpref.size = strlen(data);
  op.params[2].tmpref.buffer = answer;
  op.params[2].tmpref.size = sizeof(answer);
  TEEC_Result r = TEEC_InvokeCommand(&sess, CMD_SE_ATR_AND_ECHO, &op, &origin);
  int failed = step("invoke ATR and echo APDU (eSE)", r, origin);
  if (r == TEEC_SUCCESS) {
    print_hex("ATR", atr, op.params[0].tmpref.size);
    size_t n = op.params[2].tmpref.size;
    printf("client:   echo \"%s\" -> \"%.*s\", status word %02X%02X\n", data,
           (int)(n >= 2 ? n - 2 : 0), (char *)answer, n >= 2 ? answer[n - 2] : 0,
           n >= 2 ? answer[n - 1] : 0);
  }
  if (!failed) {
    /* A secure channel at level 3 (C-MAC and enciphered data) on the
     * secure applet, which deciphers the command and answers its data. */
    char secret[] = "hello secure eSE";
    memset(&op, 0, sizeof(op));
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
    op.params[0].value.a = 3;
    op.params[1].tmpref.buffer = secret;
    op.params[1].tmpref.size = strlen(secret);
    op.params[2].tmpref.buffer = answer;
    op.params[2].tmpref.size = sizeof(answer);
    r = TEEC_InvokeCommand(&sess, CMD_SE_SECURE_ROUND_TRIP, &op, &origin);
    failed |= step("invoke secure channel round trip", r, origin);
    if (r == TEEC_SUCCESS) {
      size_t n = op.params[2].tmpref.size;
      printf("client:   secure channel (SCP03, level 3): wrapped \"%s\" -> applet answered \"%.*s\", "
             "status word %02X%02X\n",
             secret, (int)(n >= 2 ? n - 2 : 0), (char *)answer, n >= 2 ? answer[n - 2] : 0,
             n >= 2 ? answer[n - 1] : 0);
      failed |= !(n == strlen(secret) + 2 && answer[n - 2] == 0x90 && answer[n - 1] == 0x00 &&
                  memcmp(answer, secret, strlen(secret)) == 0);
    }
  }
  TEEC_CloseSession(&sess);
  return failed;
}

/* test_kta_enc, a signed and encrypted TA: open, one add, close. */
static int verified_ta(TEEC_Context *ctx) {
  TEEC_Session sess;
  TEEC_Operation op;
  uint32_t origin = 0;
  if (open_session(ctx, &sess, &test_kta_enc, "TEEC_OpenSession test_kta_enc")) return 1;
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
  op.params[0].value.a = 7;
  op.params[0].value.b = 6;
  TEEC_Result r = TEEC_InvokeCommand(&sess, CMD_ADD, &op, &origin);
  int failed = step("invoke add (signed, encrypted TA)", r, origin);
  printf("client:   7 + 6 = %u, 7 * 6 = %u\n", op.params[1].value.a, op.params[1].value.b);
  if (r == TEEC_SUCCESS && (op.params[1].value.a != 13 || op.params[1].value.b != 42)) failed = 1;
  TEEC_CloseSession(&sess);
  printf("client: TEEC_CloseSession test_kta_enc\n");
  return failed;
}

/* An RPMB command of test_kta on block 0: parameter 0 carries the start
 * block in and the storage call's result out; `mem` (of type `mem_type`,
 * 256 bytes) is the data, or NULL for none. The invoke's result, then the
 * storage call's. */
static int rpmb_cmd(TEEC_Session *sess, uint32_t cmd, const char *what, uint32_t mem_type, char *mem) {
  TEEC_Operation op;
  uint32_t origin = 0;
  memset(&op, 0, sizeof(op));
  op.paramTypes = mem ? TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, mem_type, TEEC_NONE, TEEC_NONE)
                      : TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  op.params[1].tmpref.buffer = mem;
  op.params[1].tmpref.size = mem ? 256 : 0;
  TEEC_Result r = TEEC_InvokeCommand(sess, cmd, &op, &origin);
  if (step(what, r, origin)) return 1;
  printf("client:   storage result 0x%08x\n", op.params[0].value.a);
  return op.params[0].value.a == 0 ? 0 : 1;
}

/* One block of the TA's RPMB region (block 0) written and read back; the
 * device's key programmed first if it is not. */
static int rpmb_round_trip(TEEC_Session *sess) {
  static const char text[] = "one RPMB block from the normal world";
  char block[256] = {0}, back[256] = {0};
  int failed = rpmb_cmd(sess, CMD_RPMB_KEY, "invoke RPMB key", 0, NULL);
  strcpy(block, text);
  failed |= rpmb_cmd(sess, CMD_RPMB_WRITE, "invoke RPMB write (block 0)", TEEC_MEMREF_TEMP_INPUT, block);
  failed |= rpmb_cmd(sess, CMD_RPMB_READ, "invoke RPMB read (block 0)", TEEC_MEMREF_TEMP_OUTPUT, back);
  back[sizeof(back) - 1] = 0;
  if (memcmp(block, back, sizeof(block)) != 0) {
    printf("client:   RPMB block 0 reads back something else\n");
    return 1;
  }
  printf("client:   RPMB block 0 reads back \"%s\"\n", back);
  return failed;
}

/* The normal world's copy of the TA's file: its size and first bytes. */
static int show_file(const char *root, size_t stored) {
  char path[512];
  unsigned char head[8];
  snprintf(path, sizeof(path), "%s%s%s", root, storage_dir, stored_name);
  FILE *f = fopen(path, "rb");
  if (!f) {
    printf("client:   no file %s\n", path);
    return 1;
  }
  size_t n = fread(head, 1, sizeof(head), f);
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fclose(f);
  printf("client:   the normal world's file %s%s holds %ld bytes (%zu + 48), beginning", storage_dir,
         stored_name, size, stored);
  for (size_t i = 0; i < n; ++i) printf(" %02x", head[i]);
  int plain = n >= 4 && memcmp(head, "ENCF", 4) == 0;
  printf(" (%s)\n", plain ? "\"ENCF\" in the clear" : "not \"ENCF\"");
  return size != (long)(stored + 48) || plain;
}

/* The TA keeps a string in an encrypted file and reads it back. */
static int storage(TEEC_Session *sess, const char *root) {
  const char text[] = "kept by test_kta in an encrypted file";
  char back[128] = {0};
  TEEC_Operation op;
  uint32_t origin = 0;
  int failed = 0;

  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_OUTPUT,
                                   TEEC_NONE);
  op.params[0].tmpref.buffer = (void *)stored_name;
  op.params[0].tmpref.size = strlen(stored_name);
  op.params[1].tmpref.buffer = (void *)text;
  op.params[1].tmpref.size = strlen(text);
  TEEC_Result r = TEEC_InvokeCommand(sess, CMD_STORE, &op, &origin);
  failed |= step("invoke store (encrypted file)", r, origin);
  printf("client:   stored \"%s\" as \"%s\" (open %d, written %d)\n", text, stored_name,
         (int)op.params[2].value.a, (int)op.params[2].value.b);
  failed |= (int32_t)op.params[2].value.a < 0 || op.params[2].value.b != strlen(text);

  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_VALUE_OUTPUT,
                                   TEEC_NONE);
  op.params[0].tmpref.buffer = (void *)stored_name;
  op.params[0].tmpref.size = strlen(stored_name);
  op.params[1].tmpref.buffer = back;
  op.params[1].tmpref.size = sizeof(back) - 1;
  r = TEEC_InvokeCommand(sess, CMD_LOAD, &op, &origin);
  failed |= step("invoke load (encrypted file)", r, origin);
  printf("client:   read back \"%.*s\"\n", (int)op.params[1].tmpref.size, back);
  failed |= op.params[1].tmpref.size != strlen(text) || memcmp(back, text, strlen(text)) != 0;

  if (root) failed |= show_file(root, strlen(text));
  return failed;
}

int main(int argc, char **argv) {
  const char *device = NULL, *root = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--root") == 0 && i + 1 < argc)
      root = argv[++i];
    else
      device = argv[i];
  }
  TEEC_Context ctx;
  TEEC_Session sess;
  TEEC_Operation op;
  TEEC_SharedMemory shm;
  uint32_t origin = 0;
  int failed = 0;

  TEEC_Result r = TEEC_InitializeContext(device, &ctx);
  if (step("TEEC_InitializeContext", r, 0)) return 1;

  /* Open: parameter 1 receives the TA's own number for the session. */
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
  r = TEEC_OpenSession(&ctx, &sess, &test_kta, TEEC_LOGIN_PUBLIC, NULL, &op, &origin);
  if (step("TEEC_OpenSession test_kta", r, origin)) {
    TEEC_FinalizeContext(&ctx);
    return 1;
  }
  printf("client:   the TA numbers this session %u\n", op.params[1].value.a);

  /* Values: {a, b} in, {a + b, a * b} out, {a + 1, b + 1} both ways. */
  memset(&op, 0, sizeof(op));
  op.paramTypes =
      TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_VALUE_INOUT, TEEC_NONE);
  op.params[0].value.a = 20;
  op.params[0].value.b = 22;
  op.params[2].value.a = 6;
  op.params[2].value.b = 9;
  r = TEEC_InvokeCommand(&sess, CMD_ADD, &op, &origin);
  failed |= step("invoke add (values)", r, origin);
  printf("client:   20 + 22 = %u, 20 * 22 = %u, {6, 9} + 1 = {%u, %u}\n", op.params[1].value.a,
         op.params[1].value.b, op.params[2].value.a, op.params[2].value.b);

  /* Temporary memory references: one in, one out. */
  char text[] = "hello from the normal world";
  char reversed[64] = {0};
  memset(&op, 0, sizeof(op));
  op.paramTypes =
      TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
  op.params[0].tmpref.buffer = text;
  op.params[0].tmpref.size = strlen(text);
  op.params[1].tmpref.buffer = reversed;
  op.params[1].tmpref.size = sizeof(reversed) - 1;
  r = TEEC_InvokeCommand(&sess, CMD_REVERSE, &op, &origin);
  failed |= step("invoke reverse (memory references)", r, origin);
  printf("client:   \"%s\" -> \"%.*s\" (%zu bytes back)\n", text, (int)op.params[1].tmpref.size,
         reversed, op.params[1].tmpref.size);

  /* Shared memory of the context, both ways. */
  shm.size = 32;
  shm.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
  r = TEEC_AllocateSharedMemory(&ctx, &shm);
  failed |= step("TEEC_AllocateSharedMemory", r, 0);
  if (r == TEEC_SUCCESS) {
    strcpy((char *)shm.buffer, "shared memory, upper case");
    memset(&op, 0, sizeof(op));
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_WHOLE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].memref.parent = &shm;
    r = TEEC_InvokeCommand(&sess, CMD_UPPER, &op, &origin);
    failed |= step("invoke upper (shared memory)", r, origin);
    printf("client:   \"%s\"\n", (char *)shm.buffer);
    TEEC_ReleaseSharedMemory(&shm);
  }

  /* What the TA counted. */
  memset(&op, 0, sizeof(op));
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
  r = TEEC_InvokeCommand(&sess, CMD_STATS, &op, &origin);
  failed |= step("invoke stats", r, origin);
  printf("client:   created %u, sessions opened %u, closed %u, commands served %u\n",
         op.params[0].value.a, op.params[0].value.b, op.params[1].value.a, op.params[1].value.b);

  failed |= rpmb_round_trip(&sess);
  failed |= storage(&sess, root);

  TEEC_CloseSession(&sess);
  printf("client: TEEC_CloseSession\n");
  failed |= secure_element(&ctx);
  failed |= verified_ta(&ctx);
  TEEC_FinalizeContext(&ctx);
  printf("client: %s\n", failed ? "some steps failed" : "every step succeeded");
  return failed;
}
