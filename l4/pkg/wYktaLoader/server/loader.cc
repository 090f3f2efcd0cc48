// The TA launcher.
#include "loader.h"

#include <cstdio>
#include <cstring>

#include "app_model.h"
#include "globals.h"
#include "kta_manager.h"
#include "launch.h"
#include "manifest.h"
#include "program_mem.h"
#include "wy_log.h"

namespace KtaLoader {

namespace {

thread_local long t_last_error = 0;

// Unpublishes the image on every path that does not end in a running TA.
class Unpublish_unless_started {
 public:
  Unpublish_unless_started(Ta_name_space *ns, const Image_ref &image) : ns_(ns), image_(image) {}
  ~Unpublish_unless_started() {
    if (ns_ && image_) ns_->unpublish(image_);
  }
  void started() { ns_ = nullptr; }
  Unpublish_unless_started(const Unpublish_unless_started &) = delete;
  Unpublish_unless_started &operator=(const Unpublish_unless_started &) = delete;

 private:
  Ta_name_space *ns_;
  Image_ref image_;
};

Task_ref launch_seam(const TEE_UUID &uuid) { return launch_ta(uuid); }

}  // namespace

void install_launcher() { set_launch(launch_seam); }

long last_launch_error() { return t_last_error; }

Task_ref launch_ta(const TEE_UUID &uuid) {
  // (1), (2)
  Ta_name_space *ns = nullptr;
  Image_ref image, runtime;
  try {
    ns = &Ta_name_space::instance();
    image = ns->publish(uuid);
    // The runtime is copied out of the ROM at every lookup: not for an
    // image that is not there (opens of unknown UUIDs come from outside).
    if (image) runtime = open_by_path("rom/l4re");
  } catch (const Runtime_error &e) {
    WY_LOG_ERR("L4 Runtime error:\n");
    fprintf(stderr, "%s: %ld\n", e.text, e.code);
  } catch (...) {
    WY_LOG_ERR("Unknown Exception\n");
  }
  Unpublish_unless_started published(ns, image);
  if (!image || !runtime) {
    WY_LOG_ERR("open ta failed\n");
    t_last_error = kern::Err::Noent;
    return Task_ref();
  }
  // (3)
  Task_ref task = launch_ta(uuid, std::move(runtime), image);
  if (task) {
    published.started();
    return task;
  }
  // (4)
  WY_LOG_ERR("launch ta failed\n");
  return task;
}

Task_ref launch_ta(const TEE_UUID &uuid, Image_ref runtime, Image_ref image) {
  t_last_error = 0;
  try {
    // (1), (2)
    Task_ref task(new App_task(Global::exception_server));
    Am am(*task.get(), std::move(runtime), image);
    // (3)
    Ta_name_space &ns = Ta_name_space::instance();
    ns.published_name(image, am.prog_name());
    // (4) The manifest; only the pages read are mapped, and unmapped again.
    Ldr::Own_task_mem mem;
    task->cfg = read_manifest(mem, image->cap());
    // (5), (6) Checked before anything is registered under the UUID.
    task->print_manifest();
    if (memcmp(&task->cfg.uuid, &uuid, sizeof(uuid)) != 0)
      throw Runtime_error{kern::Err::Inval, "TA UUID not match."};
    // (7), (8)
    task->init_objects();
    task->ns_port = ns.open_port(image);
    task->mgr_port = KtaMgmt::Kta_manager_server::open_port(*task.get());
    // (9), (10)
    am.launch();
    task->set_state(App_task::Running);
    return task;
  } catch (const Runtime_error &e) {
    t_last_error = e.code;
    WY_LOG_ERR("L4 Runtime error:\n");
    fprintf(stderr, "%s: %ld\n", e.text, e.code);
  } catch (...) {
    t_last_error = kern::Err::Inval;
    WY_LOG_ERR("Unknown Exception\n");
  }
  return Task_ref();
}

}  // namespace KtaLoader
