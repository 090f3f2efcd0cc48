/*
 * Prepares and issues the hypercalls the normal world makes at start-up. read_reserved_memory asks
 * the kernel's control socket for the board's reserved blocks and parses one block from each line.
 * hyp_boot turns these into two tables at the top of normal-world DRAM, builds three requests that
 * point at them, and only then connects to the hypervisor and sends them in order. Failures come
 * back as false with a text in *err.
 */
#include "fw_hyp_boot.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "memunmap_hvc.h"

namespace fwc {

namespace {

using fwk::Fd;

// The kernel lists at most 64 reserved blocks of a line each.
constexpr uint32_t Max_reply = 1u << 20;

bool read_exact(int fd, void *buf, size_t n) {
  auto *p = static_cast<char *>(buf);
  while (n) {
    ssize_t r = ::read(fd, p, n);
    // An interrupted read is repeated; an end of stream before n bytes counts as a failure.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// One command on the kernel's control socket: | u32 length | text |.
bool control(const std::string &dir, const std::string &cmd, std::string *reply, std::string *err) {
  sockaddr_un a{};
  std::string path = dir + "/ctl";
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.ok() || path.size() >= sizeof a.sun_path) {
    *err = "no control socket in " + dir;
    return false;
  }
  a.sun_family = AF_UNIX;
  // The terminating null is not copied: a was zeroed, and the length test above leaves at least
  // one byte after the path.
  memcpy(a.sun_path, path.c_str(), path.size());
  std::string line = cmd + "\n";
  uint32_t len = 0;
  if (::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::write(s.get(), line.data(), line.size()) != ssize_t(line.size()) || !read_exact(s.get(), &len, 4)) {
    *err = "the framework kernel in " + dir + " does not answer";
    return false;
  }
  // Tested before the string is sized, so a bad length cannot ask for up to 4 GiB.
  if (len > Max_reply) {
    *err = "the framework kernel's answer is too long";
    return false;
  }
  reply->assign(len, '\0');
  if (!read_exact(s.get(), reply->data(), len)) {
    *err = "the framework kernel's answer is cut short";
    return false;
  }
  return true;
}

// Copies the table into DRAM at `pa`; the request with its registers.
bool place(Nw &nw, uint64_t pa, const void *table, uint64_t bytes, uint64_t entries, uint32_t id, uint64_t x6,
           uint64_t x7, Hyp_call *out, std::string *err) {
  memunmap_table_pages pages{};
  // The room is found by subtraction, so large values do not wrap. A table over Boot_emi_offset is
  // refused because it would run into the second table.
  if (pa < nw.dram_pa() || pa - nw.dram_pa() > nw.dram_size() || bytes > nw.dram_size() - (pa - nw.dram_pa()) ||
      bytes > Boot_emi_offset || !memunmap_pages_of(pa, bytes, &pages)) {
    *err = "no room for a table of " + std::to_string(bytes) + " bytes";
    return false;
  }
  if (bytes) memcpy(nw.dram() + (pa - nw.dram_pa()), table, bytes);
  out->req = {{id, entries, pa, pages.base, bytes, pages.size, x6, x7}};
  return true;
}

}  // namespace

bool read_reserved_memory(const std::string &dir, std::vector<Reserved_block> *out, std::string *err) {
  std::string text;
  if (!control(dir, "reserved-memory", &text, err)) return false;
  // The kernel reports its own failure as text that begins with "error"; it is passed on whole.
  if (text.rfind("error", 0) == 0) {
    *err = text;
    return false;
  }
  out->clear();
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    Reserved_block b;
    std::string pa, size;
    // All four fields are needed. Blocks read before a bad line stay in *out, so use it only after
    // true.
    if (!(w >> b.name >> pa >> size >> b.mapping)) {
      *err = "a reserved block the client cannot read: " + line;
      return false;
    }
    // Base 0 accepts both 0x-prefixed hex and decimal.
    b.pa = strtoull(pa.c_str(), nullptr, 0);
    b.size = strtoull(size.c_str(), nullptr, 0);
    out->push_back(b);
  }
  return true;
}

bool hyp_boot(Nw &nw, const std::string &socket, const std::vector<Reserved_block> &blocks, uint64_t dump,
              Hyp_boot *out, std::string *err) {
  if (!nw.dram() || nw.dram_size() < Boot_tables_size) {
    *err = "no normal-world DRAM for the boot tables";
    return false;
  }
  // The tables take the end of DRAM, while dram_arena hands out ranges from its start.
  const uint64_t at = nw.dram_pa() + nw.dram_size() - Boot_tables_size;

  std::vector<reserved_t> reserved;
  std::vector<unmap_region> regions;
  for (const Reserved_block &b : blocks) {
    reserved_t r{};
    r.start = b.pa;
    r.size = b.size;
    r.mapping = b.mapping;
    // Cut to leave the last byte of the zeroed field as the terminator.
    memcpy(r.name, b.name.data(), std::min(b.name.size(), sizeof r.name - 1));
    reserved.push_back(r);
    // Blocks that stay mapped are left out, and ids count only the regions kept: if the first of
    // three stays mapped, the other two get 0 and 1.
    if (!b.mapping) regions.push_back({uint32_t(regions.size()), 1, b.pa, b.pa + b.size});
  }
  // The middle of the first block: 0x40000000 with size 0x1000 asks about 0x40000800.
  uint64_t asked = blocks.empty() ? 0 : blocks[0].pa + blocks[0].size / 2;
  // The first two requests share one table, which the second place() rewrites with the same bytes.
  // The protection regions sit Boot_emi_offset higher, so all three tables are valid before the
  // first call.
  if (!place(nw, at, reserved.data(), reserved.size() * sizeof(reserved_t), reserved.size(),
             MEMUNMAP_HVC_UNMAP_MBLOCK, dump, 0, &out->mblock, err) ||
      !place(nw, at, reserved.data(), reserved.size() * sizeof(reserved_t), reserved.size(),
             MEMUNMAP_HVC_IS_ADDR_IN_REGION, asked, MEMUNMAP_QUERY_MBLOCK, &out->query, err) ||
      !place(nw, at + Boot_emi_offset, regions.data(), regions.size() * sizeof(unmap_region), regions.size(),
             MEMUNMAP_HVC_UNMAP_EMI_MPU, dump, 0, &out->emi, err))
    return false;

  std::unique_ptr<hyp::Hvc_client> c = hyp::Hvc_client::connect(socket, err);
  if (!c) return false;
  // (1), (2), (3) in the order of the normal world's start.
  for (Hyp_call *call : {&out->mblock, &out->query, &out->emi}) {
    // Only a failure to get an answer stops the sequence. What the hypervisor answered is stored
    // for the caller to judge.
    if (int r = c->call(call->req, &call->answer); r != 0) {
      *err = std::string("hypercall: ") + strerror(-r);
      return false;
    }
  }
  return true;
}

}  // namespace fwc
