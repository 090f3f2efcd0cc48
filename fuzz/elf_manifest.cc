// TA images as the loader first looks at them: the ELF header and program
// header table through the ELF view, and the manifest records of every
// L4_AUX segment. The image is a dataspace of exactly the input's bytes.
#include <cstring>
#include <vector>

#include "elf_view.h"
#include "kern/caps.h"
#include "manifest.h"
#include "server.h"
#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  Ta_cfg cfg{};
  KtaLoader::scan_aux_records(bytes.data(), bytes.size(), cfg);
  if (bytes.empty()) return 0;
  Ldr::Own_task_mem mem;
  kern::Cap_idx ds = kern::test::bytes_ds(bytes);
  try {
    Ldr::Elf_view view(mem, ds);
    if (view.valid())
      for (unsigned i = 0; i < view.phnum(); ++i) (void)view.phdr(i);
  } catch (const Ldr::Error &) {
  }
  try {
    cfg = KtaLoader::read_manifest(mem, ds);
  } catch (const KtaLoader::Runtime_error &) {
  } catch (const Ldr::Error &) {
  }
  kern::cap_free(ds);
  return 0;
}
