// wYese: the eSE server program. No arguments are used.
#include "ese_server.h"
#include "kern/task.h"

int main() {
  int r = Ese::ese_start();
  // Without an eSE bus, or without "ese_register", the program ends
  // without its start-up report.
  if (r != 0) kern::task_exit(r);
  Ese::serve_clients();
  return 0;
}
