// A server thread of its own for a service of the storage server.
#pragma once

#include "kern/registry.h"

// Serves `obj` on a new thread, bound to the gate `name` of the program's
// capability table. 0, or -1: the thread could not be made ("error: could
// not start server thread" on the error stream) or the gate is missing,
// invalid or cannot be bound (logged).
int sst_start_service(kern::Server_object *obj, const char *name);
