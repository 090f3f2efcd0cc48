// wYgate: the TEE's gateway to the normal world. The whole start is
// gateway_main (gate_start.cc); after a successful start the program serves
// on its other threads for ever.
#include "gate_start.h"

int main() { return gateway_main(); }
