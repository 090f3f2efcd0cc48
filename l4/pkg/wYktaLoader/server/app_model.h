// KtaLoader::Am: the application model of one launch, and the program
// start of a TA task on this platform.
//
// The task's process loads its own program, so the loader builds no remote
// stack and UTCB area and attaches no segments into the TA; it gives the
// runtime "rom/l4re" what the platform's program start would have given it,
// under the layer's conventions:
//   - the task and its first thread, made through the kernel factory;
//   - the standard capabilities at the layer's standard slots: kernel
//     factory, thread, scheduler (the TA's proxy), parent (the gate of the
//     TA's App_task), log (the TA's), region map (the TA's), memory
//     allocator (the loader's); the layer gives every task its own task
//     capability;
//   - the kernel info page dataspace at slot 20;
//   - the selected names from slot 21, as the task's table of names;
//   - "rom/l4re" started from its ROM dataspace with the one argument
//     "ta_ns/<32 hex digits>" and no environment of the loader's choosing.
//
// The loader keeps one process of "rom/l4re" waiting (the layer's prepared
// process, kern::task_prepare): started, its program and libraries loaded,
// it waits in its start-up. A launch still makes the task, its objects and
// its capability table, and then hands that process the task's start-up
// data instead of starting the runtime from nothing; the runtime asks
// "ta_ns" for its image only then, after the launch has published the
// image and init_objects has registered the TA. Each launch prepares the
// next process, the loader's start the first.
#pragma once

#include <vector>

#include "app_task.h"
#include "elf_view.h"
#include "ta_caps.h"
#include "ta_name_space.h"

namespace KtaLoader {

class Am {
 public:
  static constexpr size_t Prog_name_max = 120;

  Am(App_task &task, Image_ref runtime, Image_ref image);
  // Releases both image references.
  ~Am() = default;
  Am(const Am &) = delete;
  Am &operator=(const Am &) = delete;

  // The program name: the TA image's published path (the runtime's argv[0]).
  char *prog_name() { return prog_name_; }

  // The initial capability list (memory order) from first_index.
  std::vector<kern::Cap_entry> push_initial_caps(kern::Cap_idx first_index) const;
  // The capability behind every listed name into `task`.
  void map_initial_caps(kern::Cap_idx task, kern::Cap_idx first_index) const;

  // The program start: raises Runtime_error -22 "not an ELF binary" for a
  // runtime image that is not one of this build, -12 for a name found
  // nowhere, the layer's error when a creation, mapping or the start fails.
  void launch();

 private:
  App_task &task_;
  Image_ref runtime_;
  Image_ref image_;
  char prog_name_[Prog_name_max + 1] = {};
  Ldr::Dbg dbg_;  // the platform loader's debug facility (level 0: quiet)
};

// A process of the runtime `runtime` ("rom/l4re") waiting for the next
// launch; the second form looks the runtime up first (the loader's start).
void prepare_runtime(kern::Cap_idx runtime);
void prepare_runtime();

}  // namespace KtaLoader
