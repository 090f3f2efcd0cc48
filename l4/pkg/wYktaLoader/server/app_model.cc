// The program start of a TA task.
#include "app_model.h"

#include "globals.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/task.h"
#include "program_mem.h"

namespace KtaLoader {

namespace {

constexpr kern::Cap_idx First_name_index = kern::cap_from_slot(kern::Std_slot::First_name);
constexpr const char *Runtime_path = "rom/l4re";

// An object of the kernel factory into `slot`.
void factory_create(int64_t type, kern::Cap_idx slot) {
  kern::utcb()->mr[0] = uint64_t(type);
  create_object(kern::factory(), kern::Msg_tag(kern::Proto::Factory, 1), slot, "");
}

void map(kern::Cap_idx task, kern::Cap_idx src, uint64_t slot, uint8_t rights) {
  long r = kern::task_map(task, src, kern::cap_from_slot(slot), rights);
  if (r < 0) throw Runtime_error{r, ""};
}

// The runtime image must be a program of this build.
void check_runtime(kern::Cap_idx runtime) {
  Ldr::Own_task_mem mem;
  try {
    Ldr::Elf_view view(mem, runtime);
    view.check();
  } catch (const Ldr::Error &e) {
    throw Runtime_error{e.code, e.text};
  }
}

}  // namespace

Am::Am(App_task &task, Image_ref runtime, Image_ref image)
    : task_(task), runtime_(std::move(runtime)), image_(std::move(image)) {}

std::vector<kern::Cap_entry> Am::push_initial_caps(kern::Cap_idx first_index) const {
  return initial_caps(select_caps(task_), first_index);
}

void Am::map_initial_caps(kern::Cap_idx task, kern::Cap_idx first_index) const {
  kern::Cap_idx ta_ns = task_.ns_port ? task_.ns_port->gate() : kern::Cap_invalid;
  KtaLoader::map_initial_caps(task_, task, select_caps(task_), first_index, ta_ns);
}

void Am::launch() {
  using namespace kern;
  dbg_.printf(Ldr::Dbg::Info, "loading '%s'\n", Runtime_path);
  // (1), (2) The runtime's own loading happens in the task.
  check_runtime(runtime_->cap());
  // (4) The capability list: the names from slot 21.
  std::vector<Cap_entry> names = push_initial_caps(First_name_index);
  // (5) The task, its first thread and its capabilities.
  factory_create(Factory_type::Task, task_.task_cap);
  factory_create(Factory_type::Thread, task_.thread_cap);
  Cap_idx task = task_.task_cap;
  map(task, task_.kernel_factory, Std_slot::Factory, Rights::All);
  map(task, task_.thread_cap, Std_slot::Thread, Rights::All);
  map(task, task_.sched_cap, Std_slot::Scheduler, Rights::All);
  map(task, task_.obj_cap(), Std_slot::Parent, Rights::RWS);
  dbg_.printf(Ldr::Dbg::Info, "parent cap is %lx\n", (unsigned long)task_.obj_cap());
  map(task, task_.log_cap, Std_slot::Log, Rights::All);
  map(task, task_.rm_cap, Std_slot::Rm, Rights::All);
  map(task, mem_alloc(), Std_slot::Mem_alloc, Rights::All);
  if (auto *aux = reinterpret_cast<const Kern_aux *>(Global::l4re_aux))
    map(task, aux->kip_ds, Std_slot::Kip, Rights::R);
  map_initial_caps(task, First_name_index);
  long r = task_set_names(task, names);
  if (r < 0) throw Runtime_error{r, ""};
  // The runtime runs from its ROM dataspace with the image's path as its
  // only argument; from here on the task holds that dataspace.
  r = task_start(task, Runtime_path, {prog_name_}, runtime_->cap());
  if (r < 0) throw Runtime_error{r, ""};
  prepare_runtime(runtime_->cap());
  runtime_->hand_over();
}

void prepare_runtime(kern::Cap_idx runtime) {
  // A failure costs the next launch only the time of a start from nothing.
  (void)kern::task_prepare(runtime, Runtime_path);
}

void prepare_runtime() {
  // Without a ROM nothing can be launched; the first launch says so.
  if (kern::cap_is_invalid(kern::get_cap("rom"))) return;
  if (Image_ref runtime = open_by_path(Runtime_path)) prepare_runtime(runtime->cap());
}

}  // namespace KtaLoader
