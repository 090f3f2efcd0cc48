// The secure IOMMU client: one internal IPC session to the secure IOMMU
// service "com.halvorn.velquin.srv.m4u_sec_core", one 752-byte command
// buffer of secure memory shared with it, and each operation one command
// written into that buffer (m4u_sec_wire.h). Every command returns the
// service's result, or -1 when the exchange itself failed (the session
// could not be set up, or the call did not go through).
#pragma once

#include <cstdint>

#include "m4u_sec_wire.h"

int m4u_config_port_sec(uint32_t a, uint32_t port, uint32_t b, uint32_t c);
int m4u_config_port_array(const uint8_t array[M4U_BUF_SIZE]);
int m4u_map_nonsec_buf(uint32_t a, uint32_t port, uint32_t mva, uint32_t size);
int m4u_unmap_nonsec_buf(uint32_t a, uint32_t mva, uint32_t size);
int m4u_alloc_mva_sec(uint32_t iommu_sec_id, uint32_t port, uint64_t pa, uint32_t size, uint32_t *mva);
int m4u_dealloc_mva_sec(uint32_t iommu_sec_id, uint32_t port, uint64_t pa, uint32_t size, uint32_t mva);
int m4u_query_sec_mem(uint32_t iommu_sec_id);

// The IOMMU address of [pa, pa + size) from the client's region table (as
// the last query filled it), or 0.
uint32_t _get_sec_mva(uint64_t pa, uint64_t size, uint32_t iommu_sec_id);
int m4u_alloc_mva_sec_noipc(uint32_t iommu_sec_id, uint32_t port, uint64_t pa, uint32_t size, uint32_t *mva);
int m4u_dealloc_mva_sec_noipc(uint32_t iommu_sec_id, uint32_t port, uint64_t pa, uint32_t size, uint32_t mva);

// One port row's setting in a port array (the caller zeroes it first): 0,
// or -1 with nothing written.
int m4u_set_port_info_ext(uint8_t array[M4U_BUF_SIZE], uint32_t value, uint32_t port, uint32_t flag, uint32_t kind,
                          uint32_t b);

// The port rows: {name, packed id}; bits 4 to 9 of the id the larb, bits 10
// to 17 the port within it.
struct m4u_port_row {
  const char *name;
  uint32_t id;
};
constexpr uint32_t M4U_PORT_ROWS = 182;
const m4u_port_row *m4u_port_table();
