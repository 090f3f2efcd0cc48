// The demonstration's client: calls "hello" in another task and prints the
// answer.
#include <cstring>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/stream.h"
#include "wy_log.h"

int main() {
  kern::Cap_idx hello = kern::get_cap("hello");
  if (kern::cap_is_invalid(hello)) {
    WY_LOG_ERR("no capability named \"%s\"\n", "hello");
    return 1;
  }
  kern::Ipc_stream ios;
  ios.put<uint32_t>(21);
  const char *me = "hello_client";
  ios.put_string(me, strlen(me));
  wy_pf_log_msg(WY_LOG_INFO, "hello_client: calling \"hello\" with 21\n");
  kern::Msg_tag t = kern::ipc_call(hello, ios.tag(0));
  if (t.has_error()) {
    WY_LOG_ERR("call failed: IPC error %llu\n", (unsigned long long)kern::utcb()->error);
    return 1;
  }
  // The reply has replaced the request in the message registers, so the stream starts over on its
  // t.words words. Number first, then string: the order in which the server wrote them.
  ios.reset_in(t.words);
  uint32_t n = ios.get<uint32_t>();
  char greeting[96];
  uint64_t len = ios.get_string(greeting, sizeof(greeting) - 1);
  // Index 95 is kept for the terminator, so a length of 95 or more ends there.
  greeting[len < sizeof(greeting) - 1 ? len : sizeof(greeting) - 1] = '\0';
  wy_pf_log_msg(WY_LOG_INFO, "hello_client: answer %u, \"%s\"\n", n, greeting);
  // The server doubles the number, so 21 must come back as 42.
  return n == 42 ? 0 : 1;
}
