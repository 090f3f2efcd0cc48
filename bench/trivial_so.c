/* The trivial shared object that bench_dlopen loads. */
int bench_trivial(void) { return 1; }
