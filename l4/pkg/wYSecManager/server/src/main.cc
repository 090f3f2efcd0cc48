// wYsecManager: the security manager.
#include "secmgr_main.h"

int main(int argc, char **argv) { return secmgr_main(argc, argv); }
