// The TA launcher: turns a TA UUID into a running TA task.
//
//   launch(uuid), under Launch_app_mutex (launch.h):
//     (1) publish the TA's image in "ta_ns"; (2) open "rom/l4re";
//     (3) the launch core; (4) on every failure after (1) the image is
//     unpublished again.
//   launch core:
//     (1) the task object on Global::exception_server; (2) the application
//     model; (3) the program name (the image's published path); (4) the
//     manifest from the image (ELF header check, L4_AUX records);
//     (5) print_manifest; (6) the manifest's UUID must be the one asked
//     for; (7) init_objects; (8) the TA's ports to "ta_ns" and
//     "ta_manager"; (9) the program
//     start; (10) state running.
//   Any failure drops the task, which terminates it (registrations undone).
#pragma once

#include "app_task.h"
#include "ta_name_space.h"
#include "tee_uuid.h"

namespace KtaLoader {

// Installs the launcher as the launch seam's core (main does this).
void install_launcher();

// The launch body (the seam holds the launch mutex around it).
Task_ref launch_ta(const TEE_UUID &uuid);

// The launch core over two opened images.
Task_ref launch_ta(const TEE_UUID &uuid, Image_ref runtime, Image_ref image);

// The error code that ended the calling thread's last launch (0 after a
// launch that succeeded): -22 for an image that is no TA of this build or
// whose manifest names another UUID, -12 for a capability name the loader
// cannot give, -2 when the image could not be opened.
long last_launch_error();

}  // namespace KtaLoader
