// A program image for the runtime's tests: its main reports through its
// result whether it was started as a TA's process entry is (one argument
// "ta_ns/...", no environment).
#include <cstring>

int main(int argc, char **argv, char **envp) {
  bool ok = argc == 1 && argv[0] && strncmp(argv[0], "ta_ns/", 6) == 0 && strlen(argv[0]) == 38 &&
            argv[1] == nullptr && envp && envp[0] == nullptr;
  return ok ? 42 : 43;
}
