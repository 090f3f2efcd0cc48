/* bench_dlopen <shared object>: the yardstick of a TA launch, a program
 * started from nothing that loads one trivial shared object. */
#include <dlfcn.h>

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h) return 1;
  int (*f)(void) = (int (*)(void))dlsym(h, "bench_trivial");
  return f && f() == 1 ? 0 : 1;
}
