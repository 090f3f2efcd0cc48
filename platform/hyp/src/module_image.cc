/*
 * Decides whether a byte vector is an ELF executable that can be loaded as one module at a given
 * base address, and extracts its single segment, entry point and manifest. The checks run in an
 * order in which later steps lean on bounds set by earlier ones: file header, both header tables,
 * segment, entry, manifest. Headers are copied out with memcpy, since file offsets need not be
 * aligned for a direct read. The result is built in a local and handed over only at the end, so a
 * refused image leaves the caller's output untouched.
 */
#include "hyp/module_image.h"

#include <elf.h>

#include <cstdio>
#include <cstring>

namespace hyp {
namespace {

#if defined(__x86_64__)
// An image is accepted only if it was built for the same machine as this program.
constexpr uint16_t Host_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t Host_machine = EM_AARCH64;
#else
#error "the hypervisor stand-in knows no ELF machine for this host"
#endif

// [off, off + size) inside an image of `len` bytes, in 64-bit arithmetic.
bool inside(uint64_t off, uint64_t size, uint64_t len) { return off <= len && size <= len - off; }

bool fail(std::string *error, const char *what) {
  *error = what;
  return false;
}

}  // namespace

bool check_module_image(const std::vector<uint8_t> &image, uint64_t base, const uuid_t &uuid,
                        Module_image *out, std::string *error) {
  const uint64_t len = image.size();
  // (1) The file header, copied once.
  Elf64_Ehdr eh;
  if (len < sizeof(eh)) return fail(error, "not an ELF image: too short");
  memcpy(&eh, image.data(), sizeof(eh));
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return fail(error, "not an ELF image");
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_ident[EI_VERSION] != EV_CURRENT)
    return fail(error, "not a 64-bit little-endian ELF image");
  if (eh.e_type != ET_EXEC) return fail(error, "not a static executable image");
  if (eh.e_machine != Host_machine) return fail(error, "image for another machine");
  // The entry size must match exactly because the loops below step by sizeof. A 16-bit count times
  // that size cannot overflow 64 bits.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) ||
      !inside(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr), len))
    return fail(error, "program headers outside the image");
  // Requiring the name table's index to be below e_shnum also refuses an image that has no
  // sections at all.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
      !inside(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr), len) ||
      eh.e_shstrndx >= eh.e_shnum)
    return fail(error, "section headers outside the image");

  // (2) Exactly one loadable segment, at the module's address.
  Module_image m;
  int loads = 0;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    memcpy(&ph, image.data() + eh.e_phoff + uint64_t(i) * sizeof(ph), sizeof(ph));
    if (ph.p_type != PT_LOAD) continue;
    if (++loads > 1) return fail(error, "more than one loadable segment");
    m.vaddr = ph.p_vaddr;
    m.memsz = ph.p_memsz;
    m.offset = ph.p_offset;
    m.filesz = ph.p_filesz;
    m.flags = ph.p_flags;
  }
  if (loads == 0) return fail(error, "no loadable segment");
  if (m.vaddr != base) return fail(error, "segment not at the module's address");
  // filesz may be smaller than memsz, as with zero-initialised data, which takes no bytes in the
  // file.
  if (m.filesz > m.memsz || m.memsz == 0 || m.memsz > Module_max_size)
    return fail(error, "segment sizes out of bounds");
  if (!inside(m.offset, m.filesz, len)) return fail(error, "segment bytes outside the image");

  // (3) The entry, inside the segment and executable.
  m.entry = eh.e_entry;
  // Comparing before subtracting keeps the difference from wrapping. With vaddr 0x37c00000 and
  // memsz 0x1000, entry 0x37c00fff passes and 0x37c01000 fails.
  if (m.entry < m.vaddr || m.entry - m.vaddr >= m.memsz || !(m.flags & PF_X))
    return fail(error, "entry outside the executable segment");

  // (4) The manifest, found by its section's name.
  Elf64_Shdr strtab;
  memcpy(&strtab, image.data() + eh.e_shoff + uint64_t(eh.e_shstrndx) * sizeof(strtab),
         sizeof(strtab));
  if (!inside(strtab.sh_offset, strtab.sh_size, len))
    return fail(error, "section names outside the image");
  const char *names = reinterpret_cast<const char *>(image.data() + strtab.sh_offset);
  const std::string want = HKP_MANIFEST_SECTION;
  bool found = false;
  for (uint16_t i = 0; i < eh.e_shnum && !found; ++i) {
    Elf64_Shdr sh;
    memcpy(&sh, image.data() + eh.e_shoff + uint64_t(i) * sizeof(sh), sizeof(sh));
    if (sh.sh_name >= strtab.sh_size) continue;
    // strnlen stops at the table's end even if the last name has no terminator. The length is
    // compared first, so a name that merely starts with the wanted one does not match.
    if (strnlen(names + sh.sh_name, strtab.sh_size - sh.sh_name) != want.size() ||
        memcmp(names + sh.sh_name, want.data(), want.size()) != 0)
      continue;
    // The first section with the right name decides: a bad one refuses the image instead of
    // letting the search go on.
    if (sh.sh_type != SHT_PROGBITS || sh.sh_size != sizeof(hkp_app_manifest_t) ||
        !inside(sh.sh_offset, sh.sh_size, len))
      return fail(error, "manifest section of the wrong size");
    memcpy(&m.manifest, image.data() + sh.sh_offset, sizeof(m.manifest));
    found = true;
  }
  if (!found) return fail(error, "no manifest section \"" HKP_MANIFEST_SECTION "\"");

  // (5) What the manifest says.
  if (memcmp(&m.manifest.uuid, &uuid, sizeof(uuid)) != 0)
    return fail(error, "manifest names another module");
  const uint64_t *opt = m.manifest.config_options;
  // The options are read as two key and value pairs in fixed order, so the same pairs swapped are
  // refused.
  if (opt[0] != HKP_APP_CONFIG_ENTRY || opt[2] != HKP_APP_CONFIG_NS_ENTRY)
    return fail(error, "manifest options not {ENTRY, entry, NS_ENTRY, ns entry}");
  if (opt[1] != m.entry) return fail(error, "manifest entry is not the image's entry");
  if (opt[3] != 0) return fail(error, "manifest asks for a normal-world entry");

  *out = m;
  return true;
}

}  // namespace hyp
