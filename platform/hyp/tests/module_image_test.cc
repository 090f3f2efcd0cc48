// The loader's checks of a module image: the built module, and copies of
// it with one thing broken each.
#include <elf.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "hyp/module_image.h"
#include "hyp_fixture.h"

namespace hyp {
namespace {

using Image = std::vector<uint8_t>;

// Reads the module file whole, as raw bytes. A file that cannot be opened gives an empty image,
// which the size assertions in the first two tests catch.
Image built_module() {
  std::ifstream f(test::module_path(), std::ios::binary);
  return Image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

const uuid_t Memunmap_uuid = {0xee7ea17c, 0x6f2b, 0x57ee,
                              {0x2d, 0xb6, 0x7c, 0x49, 0x94, 0x4f, 0x30, 0xa0}};

// Views the bytes at file offset `off` as a T, with no bounds check. The pointer aims into the
// vector's buffer, so it must not be used after an insert or resize that can move the buffer.
template <typename T>
T *at(Image &im, uint64_t off) {
  return reinterpret_cast<T *>(im.data() + off);
}
Elf64_Ehdr *eh(Image &im) { return at<Elf64_Ehdr>(im, 0); }
Elf64_Phdr *ph(Image &im) { return at<Elf64_Phdr>(im, eh(im)->e_phoff); }
// Walks the section header table and compares names through the string table that e_shstrndx
// selects. Returns nullptr when no section has the name; the callers here dereference the result
// at once, so they rely on the built module having it.
Elf64_Shdr *section(Image &im, const char *name) {
  Elf64_Shdr *sh = at<Elf64_Shdr>(im, eh(im)->e_shoff);
  const char *names = at<const char>(im, sh[eh(im)->e_shstrndx].sh_offset);
  for (int i = 0; i < eh(im)->e_shnum; ++i)
    if (strcmp(names + sh[i].sh_name, name) == 0) return &sh[i];
  return nullptr;
}
// Uses sh_offset, the place in the file, since the image holds file bytes and is not laid out at
// its load address.
hkp_app_manifest_t *manifest(Image &im) {
  return at<hkp_app_manifest_t>(im, section(im, ".hkp_manifest")->sh_offset);
}

TEST(ModuleImage, TheBuiltModulePasses) {
  Image im = built_module();
  ASSERT_GT(im.size(), sizeof(Elf64_Ehdr));
  Module_image m;
  std::string err;
  ASSERT_TRUE(check_module_image(im, 0x37c00000, Memunmap_uuid, &m, &err)) << err;
  EXPECT_EQ(m.vaddr, 0x37c00000u);
  EXPECT_EQ(m.entry, 0x37c00000u);
  EXPECT_EQ(m.flags & PF_X, unsigned(PF_X));
  // The options are key and value pairs: the entry key with the load address, then the
  // normal-world entry key with 0, meaning none is asked for.
  EXPECT_EQ(m.manifest.config_options[0], HKP_APP_CONFIG_ENTRY);
  EXPECT_EQ(m.manifest.config_options[1], 0x37c00000u);
  EXPECT_EQ(m.manifest.config_options[2], HKP_APP_CONFIG_NS_ENTRY);
  EXPECT_EQ(m.manifest.config_options[3], 0u);
}

TEST(ModuleImage, BrokenImagesAreRefused) {
  // Each row breaks one thing and names the exact message expected, which shows that the intended
  // check refused the image and not another one. Several values sit just past a limit: p_filesz is
  // p_memsz + 1, and the entry at 0x37c00000 + p_memsz is the first address after the segment. The
  // offset ~0ull - 4 makes offset plus size wrap around for any size above 4, so a plain sum would
  // look small.
  struct {
    const char *what;
    std::function<void(Image &)> brk;
    const char *error;
  } cases[] = {
      {"short", [](Image &im) { im.resize(32); }, "not an ELF image: too short"},
      {"magic", [](Image &im) { eh(im)->e_ident[1] = 'X'; }, "not an ELF image"},
      {"32-bit", [](Image &im) { eh(im)->e_ident[EI_CLASS] = ELFCLASS32; },
       "not a 64-bit little-endian ELF image"},
      {"shared object", [](Image &im) { eh(im)->e_type = ET_DYN; },
       "not a static executable image"},
      {"machine", [](Image &im) { eh(im)->e_machine = EM_RISCV; }, "image for another machine"},
      {"program headers past the end", [](Image &im) { eh(im)->e_phnum = 0xFFFF; },
       "program headers outside the image"},
      {"section names index", [](Image &im) { eh(im)->e_shstrndx = eh(im)->e_shnum; },
       "section headers outside the image"},
      {"no loadable segment", [](Image &im) { ph(im)->p_type = PT_NOTE; }, "no loadable segment"},
      {"two loadable segments",
       [](Image &im) {
         // The header is copied out first because the inserts may move the buffer. e_phoff takes
         // the size before they run, so it names the first of the two copies appended at the end;
         // the original table stays where it was, with nothing after it overwritten.
         Elf64_Phdr p = *ph(im);
         eh(im)->e_phoff = im.size();
         eh(im)->e_phnum = 2;
         for (int i = 0; i < 2; ++i)
           im.insert(im.end(), reinterpret_cast<uint8_t *>(&p),
                     reinterpret_cast<uint8_t *>(&p) + sizeof(p));
       },
       "more than one loadable segment"},
      {"other address", [](Image &im) { ph(im)->p_vaddr = 0x37d00000; },
       "segment not at the module's address"},
      {"file larger than memory", [](Image &im) { ph(im)->p_filesz = ph(im)->p_memsz + 1; },
       "segment sizes out of bounds"},
      {"huge segment", [](Image &im) { ph(im)->p_memsz = 1ull << 40; },
       "segment sizes out of bounds"},
      {"segment bytes past the end", [](Image &im) { ph(im)->p_offset = ~0ull - 4; },
       "segment bytes outside the image"},
      {"entry past the segment", [](Image &im) { eh(im)->e_entry = 0x37c00000 + ph(im)->p_memsz; },
       "entry outside the executable segment"},
      {"segment not executable", [](Image &im) { ph(im)->p_flags = PF_R | PF_W; },
       "entry outside the executable segment"},
      {"entry not the manifest's", [](Image &im) { eh(im)->e_entry = 0x37c00010; },
       "manifest entry is not the image's entry"},
      {"no manifest",
       [](Image &im) {
         Elf64_Shdr *sh = section(im, ".hkp_manifest");
         // The name has 13 characters, so offset 12 is its last letter: the section is now called
         // ".hkp_manifesX" and the lookup by name finds nothing.
         Elf64_Shdr *names = at<Elf64_Shdr>(im, eh(im)->e_shoff) + eh(im)->e_shstrndx;
         *at<char>(im, names->sh_offset + sh->sh_name + 12) = 'X';
       },
       "no manifest section \".hkp_manifest\""},
      {"manifest size", [](Image &im) { section(im, ".hkp_manifest")->sh_size = 40; },
       "manifest section of the wrong size"},
      {"another module", [](Image &im) { manifest(im)->uuid.time_low ^= 1; },
       "manifest names another module"},
      {"option keys", [](Image &im) { manifest(im)->config_options[2] = 7; },
       "manifest options not {ENTRY, entry, NS_ENTRY, ns entry}"},
      {"normal-world entry", [](Image &im) { manifest(im)->config_options[3] = 0x37c00000; },
       "manifest asks for a normal-world entry"},
  };
  for (auto &c : cases) {
    // A fresh copy for every row keeps one row's damage out of the next.
    Image im = built_module();
    // Must come before brk, which writes through header offsets that an empty image does not have.
    ASSERT_GT(im.size(), 4096u);
    c.brk(im);
    Module_image m;
    std::string err;
    EXPECT_FALSE(check_module_image(im, 0x37c00000, Memunmap_uuid, &m, &err)) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
  }
}

// A refused image is not mapped: a good one loads afterwards, once.
TEST(ModuleImage, LoaderMapsOnlyCheckedImagesAndOnlyOnce) {
  test::Standin s;  // loads the built module
  // A value no successful load in these tests gives; finding it unchanged after both failures
  // shows that a failed load does not write the result.
  int r = -7;
  std::string err;
  EXPECT_EQ(s.entry_result(), 0);
  EXPECT_FALSE(s.hv().load(test::module_path(), &r, &err));
  EXPECT_EQ(err, "a module is loaded already");
  EXPECT_FALSE(s.hv().load(s.dir().path() + "/missing.elf", &r, &err));
  EXPECT_EQ(r, -7);

  // The next test creates a hypervisor from the same configuration, so the refusal here comes from
  // the one `s` still holds.
  Config c;
  c.memory.push_back({test::Dram, test::Dram_size, "", -1});
  EXPECT_FALSE(Hypervisor::create(c, &err)) << "one hypervisor per process";
  EXPECT_EQ(err, "a hypervisor runs in this process already");
}

TEST(ModuleImage, RefusedImageLeavesTheAddressFree) {
  Config c;
  c.memory.push_back({test::Dram, test::Dram_size, "", -1});
  std::string err;
  std::unique_ptr<Hypervisor> h = Hypervisor::create(c, &err);
  ASSERT_TRUE(h) << err;
  Image bad = built_module();
  // Differs from the manifest's entry by 0x10, the same change as in the "entry not the
  // manifest's" row above.
  eh(bad)->e_entry = 0x37c00010;
  int r = 0;
  EXPECT_FALSE(h->load_image(bad, &r, &err));
  // Uses the same hypervisor and the same address as the refused image, so it would fail if the
  // refusal had left a mapping or a loaded mark behind.
  EXPECT_TRUE(h->load(test::module_path(), &r, &err)) << err;
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(h->has_handler(4));
}

}  // namespace
}  // namespace hyp
