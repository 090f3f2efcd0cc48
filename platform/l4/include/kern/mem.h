// Dataspaces, the memory allocator, the region manager and the physical
// memory map of the microkernel stand-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kern/types.h"

namespace kern {

// --- memory allocator ----------------------------------------------------------

namespace Ds_flags {
constexpr unsigned Continuous = 0x1;  // physically contiguous (given a physical address)
constexpr unsigned Pinned = 0x2;
}  // namespace Ds_flags

// Allocates a dataspace of `size` bytes (rounded up to pages) into `slot`.
// Returns 0 or a negative error.
long ds_alloc(Cap_idx slot, uint64_t size, unsigned flags = 0);

// Size of a dataspace (or a negative error).
long long ds_size(Cap_idx ds);

// Physical address of a contiguous or physical dataspace, 0 otherwise.
uint64_t ds_phys(Cap_idx ds);

// Copies `len` bytes into the dataspace at `offset` (0 or negative error).
long ds_copy_in(Cap_idx ds, uint64_t offset, const void *src, uint64_t len);

// A host descriptor of a whole dataspace's memory, for platform programs
// that hand a dataspace to the host's own program loader (the runtime
// "rom/l4re" opens a TA image from it). The caller owns the descriptor.
// Needs the read right; -22 for a capability that is not a dataspace or
// names a range of a larger memory object, -13 without the read right.
int ds_descriptor(Cap_idx ds);

// --- region manager ---------------------------------------------------------------

namespace Rm_flags {
constexpr unsigned R = 0x1;
constexpr unsigned W = 0x2;
constexpr unsigned X = 0x4;
constexpr unsigned RW = R | W;
constexpr unsigned Search = 0x10;    // choose the address (else *addr is the address)
constexpr unsigned Uncached = 0x20;
constexpr unsigned Eager = 0x40;     // map at once (always so on the host)
constexpr unsigned In_area = 0x80;   // the fixed address lies in a reserved area
}  // namespace Rm_flags

// Attaches `size` bytes of `ds` from `offset` (both page aligned; size 0 =
// the rest of the dataspace). With Rm_flags::Search the address is chosen,
// aligned to 2^align (at least a page); else *addr is used. A dataspace that
// is an IPC gate (a task's page server) is paged in through the dataspace
// protocol. Returns 0 or a negative error; *addr receives the address.
long rm_attach(void **addr, uint64_t size, unsigned flags, Cap_idx ds, uint64_t offset = 0,
               unsigned align = 12);

// Detaches the region that contains `addr`; *ds (if given) receives the
// dataspace capability it was attached from. Pages copied from another task
// are written back first. Returns 0, or -2 when no region contains addr.
long rm_detach(void *addr, Cap_idx *ds = nullptr);

// Reserves an area of `size` bytes aligned to 2^(align & 0xFF) (up to 2^31),
// address chosen unless *addr is given without Search. Nothing is mapped.
long rm_reserve_area(void **addr, uint64_t size, unsigned flags = Rm_flags::Search,
                     unsigned align = 12);
// Frees an area; harmless on an address that is not an area.
long rm_free_area(void *addr);

// Removes a flexpage's pages from this task (and, for pages this task
// granted or mapped on, nothing more: the host cannot reach other tasks).
long rm_unmap(uint64_t fpage);

// Translates a virtual address of this task to a physical one: 0 and *pa, or
// -19 when the address is not backed by physical memory.
long virt_to_phys(const void *va, uint64_t *pa);

// --- physical memory map -----------------------------------------------------------

// The synthetic physical address space: regions backed by shared memory,
// created by the boot (init stand-in or test) and inherited by every task.
enum class Phys_kind : uint8_t { Normal_world, Secure, Device };

struct Phys_region {
  std::string name;
  uint64_t base = 0;
  uint64_t size = 0;
  Phys_kind kind = Phys_kind::Secure;
};

constexpr uint64_t Phys_max = 0x1FFFFFFFFFULL;  // highest physical address

// Adds a region (boot and tests only). Fails (-17) on overlap.
long phys_add_region(const Phys_region &r);
std::vector<Phys_region> phys_regions();

// A pointer to physical memory in this process (for the normal-world
// stand-in and hardware models, which are outside the secure world and may
// touch memory directly). Null when [pa, pa + len) is not in one region.
void *phys_ptr(uint64_t pa, uint64_t len);

// The region that contains [pa, pa+len), if any.
std::optional<Phys_region> phys_find(uint64_t pa, uint64_t len);

// Gives [base, base + size) of a region memory of its own (a piece), so
// that this range alone can be handed to a process outside the layer
// (phys_piece_descriptor) without the rest of the region. The region stays
// one region at the same addresses for everything else: mapping, pointers,
// memory items and tasks started later, which inherit the piece. Page
// aligned, inside one region; a piece fresh reads as zero. Made again with
// the same bounds it is kept (0); -17 when it overlaps another piece, -22
// for a range that is not in one region. Boot and the normal world only,
// before the tasks that use the range start.
long phys_add_piece(uint64_t base, uint64_t size, const char *name);
// A descriptor of the memory of the piece [pa, pa + size) exactly (the
// caller's, close-on-exec), or a negative error (-2: no such piece).
int phys_piece_descriptor(uint64_t pa, uint64_t size);

}  // namespace kern
