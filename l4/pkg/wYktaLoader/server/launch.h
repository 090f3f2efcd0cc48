// The launch seam: how an agent's creation turns a TA UUID into a running
// task. The launcher installs its launch core at program start; tests
// install a fake one. Launches run one at a time.
#pragma once

#include <pthread.h>

#include "app_task.h"
#include "tee_uuid.h"

namespace KtaLoader {

// Launches the TA of `uuid` on Global::exception_server and returns its
// running task (state Running, manifest copied, control gate made and given
// to the TA as "tee_server"), or none after logging why.
using Launch_fn = Task_ref (*)(const TEE_UUID &uuid);

void set_launch(Launch_fn fn);

// Serialises all launches.
extern pthread_mutex_t Launch_app_mutex;

// launch(uuid): the installed launch core under Launch_app_mutex.
Task_ref launch(const TEE_UUID &uuid);

}  // namespace KtaLoader
