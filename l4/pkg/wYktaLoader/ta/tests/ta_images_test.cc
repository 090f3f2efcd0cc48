// The test TA images of the ROM as the build made them: each carries its
// manifest in one L4_AUX program header whose bytes are the exported
// _ta_cfg, and exports the entry points, with main reachable from it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf_view.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "ta_cfg.h"

namespace {

std::string rom_path(const char *name) { return kern::rom_dir() + "/" + name; }

kern::Cap_idx file_ds(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(b.empty()) << path;
  kern::Cap_idx ds = kern::cap_alloc();
  EXPECT_EQ(kern::ds_alloc(ds, b.size()), 0);
  EXPECT_EQ(kern::ds_copy_in(ds, 0, b.data(), b.size()), 0);
  return ds;
}

TEST(TestImages, ManifestRecordsAndExports) {
  struct Case {
    const char *rom;
    TEE_UUID uuid;
    uint32_t ta_type, ta_flags, ipc_buf_size, driver_id, rpmb_size;
  } cases[] = {
      {"test_kta", {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}},
       0, 0, 0x101000, 0, 0x10000},
      {"test_kta_client", {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x81}},
       0, TA_FLAG_NO_LOG_ENC, 0, 0, 0},
      {"test_driver", {0x01020304, 0x0506, 0x0708, {0x99, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x90}},
       TA_TYPE_DRIVER, TA_FLAG_KEEP_ALIVE, 0, 1, 0},
      {"spi_driver", {0x01020304, 0x0506, 0x0708, {0x99, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x91}},
       TA_TYPE_DRIVER, TA_FLAG_KEEP_ALIVE, 0, 0x90999, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rom);
    kern::Cap_idx ds = file_ds(rom_path(c.rom));
    Ldr::Own_task_mem mem;
    Ta_cfg cfg{};
    {
      Ldr::Elf_view v(mem, ds);
      ASSERT_TRUE(v.valid());
      int aux = -1, n = 0;
      for (unsigned i = 0; i < v.phnum(); ++i)
        if (v.phdr(i).type == Ldr::Pt::L4_aux) aux = int(i), ++n;
      ASSERT_EQ(n, 1);
      Ldr::Elf_phdr ph = v.phdr(unsigned(aux));
      EXPECT_EQ(ph.filesz, Ta_cfg_size);
      EXPECT_EQ(Ldr::phdr_dump_line(ph).substr(0, 17), "   [      L4_AUX]");
      const void *rec = mem.attach_temporarily(ds, ph.offset, ph.filesz);
      memcpy(&cfg, rec, Ta_cfg_size);
      mem.detach_temporarily(rec);
    }
    EXPECT_EQ(cfg.type, Ta_cfg_record_type);
    EXPECT_EQ(cfg.length, Ta_cfg_size);
    EXPECT_EQ(cfg.cfg_version, 1u);
    EXPECT_EQ(memcmp(&cfg.uuid, &c.uuid, sizeof(TEE_UUID)), 0);
    EXPECT_EQ(cfg.ta_type, c.ta_type);
    EXPECT_EQ(cfg.ta_flags, c.ta_flags);
    EXPECT_EQ(cfg.ipc_buf_size, c.ipc_buf_size);
    EXPECT_EQ(cfg.driver_id, c.driver_id);
    EXPECT_EQ(cfg.rpmb_size, c.rpmb_size);
    EXPECT_EQ(std::string(cfg.log_tag, strnlen(cfg.log_tag, sizeof(cfg.log_tag))), c.rom);
    kern::cap_free(ds);

    // The same record is the exported symbol; the entry points and the
    // runtime's main are reachable from the image.
    void *h = dlopen(rom_path(c.rom).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto *sym = static_cast<const Ta_cfg *>(dlsym(h, "_ta_cfg"));
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(memcmp(sym, &cfg, Ta_cfg_size), 0);
    for (const char *f : {"TA_CreateEntryPoint", "TA_OpenSessionEntryPoint", "TA_InvokeCommandEntryPoint",
                          "TA_CloseSessionEntryPoint", "TA_DestroyEntryPoint", "main"})
      EXPECT_NE(dlsym(h, f), nullptr) << f;
    // A driver TA defines its module record; its entry points are the
    // driver framework's.
    EXPECT_EQ(dlsym(h, "hsee_drv_module") != nullptr, c.ta_type == TA_TYPE_DRIVER);
    EXPECT_EQ(dlsym(h, "_ZN3Kta6Server4loopEN4kern7Msg_tagE"), nullptr)
        << "the runtime's own classes stay inside it";
    dlclose(h);
  }
}

}  // namespace
