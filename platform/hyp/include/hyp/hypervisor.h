// The hypervisor stand-in: loads one module image, hands it the API table
// over models of the translation tables, and dispatches hypercalls to the
// handlers the module registered.
//
// What the module sees (hkp_module.h) is served by functions of this
// library over a `Hypervisor`:
// - the normal-world kernel's stage-2 table (VM 0, slot 24), the "lk"
//   VM's stage-2 table (VM 1, slot 40) and the hypervisor's own stage-1 map
//   (slots 26 and 27) are page sets, set up from the configuration;
// - slot 26 maps physical memory identity (va = pa) into this process and
//   into the stage-1 model, so that the module reads what the normal world
//   wrote; slot 27 naming such a region exactly removes it again (the
//   process mapping and the pages it added to the model); slot 27 naming
//   any other range removes those pages from the stage-1 model;
// - unmapping pages that are not mapped succeeds, and is recorded;
// - every function can be made to fail for chosen calls or ranges;
// - `hkp_printf` and the dumps write the captured log.
// One `Hypervisor` exists per process at a time (the module calls plain
// functions, which find it), and it runs one hypercall at a time, as a
// single CPU would.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hyp/hkp_module.h"
#include "hyp/hvc.h"
#include "hyp/module_image.h"
#include "hyp/phys_mem.h"
#include "hyp/range_set.h"

namespace hyp {

// The functions of the API table that the stand-in serves.
enum class Api {
  vq_sm_register,
  vq_eh_hvc_register,
  vq_dump_el2_map_tbl,
  vq_dump_el1_map_tbl,
  vq_vmmap_unmap_region,
  vq_mmap_add_dynamic_region,
  vq_mmap_remove_dynamic_region,
  vq_dump_vm_tbl,
  vq_vmmap_unmap_region_plus,
};
const char *api_name(Api fn);

// A chosen failure: the `call`-th call of `fn` (from 1; 0 = every call)
// whose range [addr, addr + size) meets [lo, hi) (hi = 0: any range)
// answers `error`.
struct Fault {
  Api fn;
  uint64_t call = 0;
  uint64_t lo = 0, hi = 0;
  int error = -5;
};
// "FUNCTION[:call=N][:range=LO-HI][:error=E]", FUNCTION as the slot names it.
bool parse_fault(const std::string &text, Fault *out, std::string *error);
// "LO-HI"
bool parse_range(const std::string &text, Range *out, std::string *error);

// Errors of the stand-in's functions.
enum : int {
  Hyp_enoent = -2,   // no such client
  Hyp_efault = -14,  // no physical memory there
  Hyp_ebusy = -16,   // address taken (owner registered, or in use in this process)
  Hyp_einval = -22,  // not page-aligned, empty, wrapping, or an unknown VM
};

// One call of the module into the API table (the log excepted).
struct Api_call {
  Api fn;
  uint64_t args[4];   // as passed; pointers as their values
  int result;
  uint64_t absent;    // unmaps: bytes of the range that were not mapped
};

struct Config {
  // Physical memory; a spec without path and descriptor is memory of the
  // stand-in's own.
  std::vector<Phys_region_spec> memory;
  // The models at start; unset: every memory region.
  std::optional<std::vector<Range>> s2_kernel, s2_lk, s1;
  std::vector<Fault> faults;
  // The entry's arguments.
  uint32_t api_cnt = VQ_API_IDX_MAX;
  uint32_t ddr_reserve_mode = 0;
  // What vq_sm_register answers first; later clients count up.
  uint32_t first_client_id = 1;
  // The module the hypervisor expects: its link address and UUID.
  uint64_t module_base = 0x37c00000;
  uuid_t module_uuid = {0xee7ea17c, 0x6f2b, 0x57ee, {0x2d, 0xb6, 0x7c, 0x49, 0x94, 0x4f, 0x30, 0xa0}};
  // Every line of the captured log, as it is written.
  std::function<void(const std::string &)> log_sink;
};

class Hypervisor {
 public:
  static std::unique_ptr<Hypervisor> create(Config cfg, std::string *error);
  ~Hypervisor();
  Hypervisor(const Hypervisor &) = delete;
  Hypervisor &operator=(const Hypervisor &) = delete;

  // Loader: checks the image (module_image.h), maps its segment at its
  // address in this process and enters the manifest's entry once. False
  // with the reason when the image is refused or a module is loaded
  // already; the entry's answer in *entry_result.
  bool load(const std::string &elf_path, int *entry_result, std::string *error);
  bool load_image(const std::vector<uint8_t> &image, int *entry_result, std::string *error);

  // One hypercall: a fast call of an owner with a handler goes to that
  // handler; anything else is answered Hvc_unknown_function.
  Hvc_answer hvc(const Hvc_request &req);

  // Serves hypercalls on a socket at `path` on a thread of its own, until
  // destroyed.
  bool serve(const std::string &path, std::string *error);

  // The models and records, copied.
  Range_set s2(uint32_t vm) const;  // 0 the normal-world kernel, 1 "lk"
  Range_set s1() const;
  std::vector<Api_call> calls() const;
  std::vector<std::string> log() const;
  bool has_handler(uint32_t owner) const;
  // The three models, one line each, as the dumps print them.
  std::vector<std::string> model_lines() const;
  // What each model held at start and holds no longer, one line each
  // ("removed from el1s2 (vm 0, kernel): [0x..., 0x...) ...").
  std::vector<std::string> removed_lines() const;

  // Adds a line to the captured log.
  void log_line(const std::string &line);

 private:
  explicit Hypervisor(Config cfg);
  struct Api_impl;
  friend struct Api_impl;
  friend void fill_api_table(std::vector<uintptr_t> *table);

  struct Handler {
    oem_hvc_handler fn;
    uint32_t client;
  };
  struct Dynamic_region {
    uint64_t pa, size, attributes;
    Range_set added;  // the pages it added to the stage-1 model
  };

  // Counts the call of `fn` and answers the error of a fault that hits it.
  int fault_for(Api fn, uint64_t addr, uint64_t size);
  void record(Api fn, std::initializer_list<uint64_t> args, int result, uint64_t absent = 0);
  std::string model_line(int which) const;
  void serve_loop();
  void unload();

  Config cfg_;
  std::unique_ptr<Phys_memory> mem_;

  // The models as the configuration set them up; never changed.
  Range_set s2_start_[2];
  Range_set s1_start_;

  mutable std::mutex m_;  // guards everything below up to cpu_
  Range_set s2_[2];
  Range_set s1_;
  Range_set host_;  // what this process has mapped at physical addresses
  std::vector<Dynamic_region> dynamic_;
  std::vector<Api_call> calls_;
  std::vector<std::string> log_;
  std::map<Api, uint64_t> call_counts_;
  std::map<uint32_t, std::string> clients_;
  std::map<uint32_t, Handler> handlers_;  // by owner
  uint32_t next_client_ = 1;

  std::mutex cpu_;  // held while a handler runs: one hypercall at a time

  // The module.
  uintptr_t image_base_ = 0;
  size_t image_size_ = 0;
  std::vector<uintptr_t> api_table_;

  // Serving.
  Fd listen_;
  Fd stop_;
  std::string socket_path_;
  std::thread server_;
};

}  // namespace hyp
