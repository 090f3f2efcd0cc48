// A program image without a process entry.
extern "C" int l4re_nomain_marker() { return 1; }
