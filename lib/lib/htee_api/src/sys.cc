// System calls of family 6 and the device access control switches.
#include <cstring>

#include "htee_api.h"
#include "htee_log.h"

namespace {
// Turns family 6 kernel operations into plain functions. Arguments go into a record on the stack,
// or the caller's own object serves as the record; fwk::ioctl hands it to the kernel, and results
// come back through the same memory. Most calls go through ioctl_func and the protection switches
// through devapc, which differ in log tag and record. The named-memory calls talk to fwk::ioctl
// directly and answer 0 or -1. Nothing is kept between calls.
constexpr const char *Sys = "HTEE SYS API";
constexpr const char *Devapc = "HTEE DEVAPC API";

// Enabling and disabling share one op and differ only in the enable field. The index matters for
// the camera ISP switches; the others send 0.
TZ_RESULT devapc(const char *label, uint32_t op, uint32_t enable, uint32_t index) {
  htee_devapc_req r{enable, index};
  int rc = fwk::ioctl(fwk::Family::Sys, op, &r);
  if (rc != 0) {
    HERR(Devapc, "ioctl %s failed. rc = %d", label, rc);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}
}  // namespace

// The record is both input and output. Any nonzero rc becomes the generic error, so the kernel's
// own number survives only in the log line.
TZ_RESULT ioctl_func(const char *label, uint32_t op, void *record) {
  int rc = fwk::ioctl(fwk::Family::Sys, op, record);
  if (rc != 0) {
    HERR(Sys, "ioctl %s failed. rc = %d", label, rc);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

// No length is passed along, so the caller must provide room for whatever the kernel writes.
TZ_RESULT HTEE_GetVersion(char *buffer) { return ioctl_func("get version", HTEE_SYS_GET_VERSION, buffer); }

TZ_RESULT HTEE_SetUART(uint32_t on) { return ioctl_func("set uart", HTEE_SYS_SET_UART, &on); }

// The handle is a constant and the kernel is not asked; the read and write calls ignore it.
TZ_RESULT HTEE_OpenRTC(uint32_t *handle) {
  *handle = 6;
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT HTEE_CloseRTC(uint32_t) { return TZ_RESULT_SUCCESS; }

TZ_RESULT HTEE_ReadRTC(uint32_t, htee_rtc_time *time) { return ioctl_func("read rtc", HTEE_SYS_READ_RTC, time); }

TZ_RESULT HTEE_WriteRTC(uint32_t, const htee_rtc_time *time) {
  // The ioctl takes a writable pointer, so a copy keeps the caller's const time out of its reach.
  htee_rtc_time t = *time;
  return ioctl_func("write rtc", HTEE_SYS_WRITE_RTC, &t);
}

TZ_RESULT HTEE_GetCellInfoBuffer(htee_cellinfo_buffer *out) {
  return ioctl_func("get cellinfo buffer", HTEE_SYS_GET_CELLINFO_BUFFER, out);
}

TZ_RESULT HTEE_DumpAppMMU() { return ioctl_func("dump app mmu", HTEE_SYS_DUMP_APP_MMU, nullptr); }
TZ_RESULT HTEE_DumpKernelHeap() { return ioctl_func("dump kernel heap", HTEE_SYS_DUMP_KERNEL_HEAP, nullptr); }
TZ_RESULT HTEE_DumpRAMUsage() { return ioctl_func("dump RAM usage", HTEE_SYS_DUMP_RAM_USAGE, nullptr); }

int HTEE_NamedSharedMem(uint64_t *va, uint32_t *size, const char *name, uint32_t op) {
  htee_named_shm_req r{};
  r.size = *size;
  r.va = *va;
  // Copying at most one byte less than the field, into a zeroed record, keeps the name terminated:
  // an 18-character name arrives as its first 15.
  memcpy(r.name, name, strnlen(name, sizeof r.name - 1));
  int rc = fwk::ioctl(fwk::Family::Sys, op, &r);
  if (rc != 0) {
    HERR(Sys, "rc=%ld", long(rc));
    // Returning here leaves the caller's address and size as they were.
    return -1;
  }
  *va = r.va;
  *size = r.size;
  return 0;
}

int HTEE_AcquireNamedSharedMem(uint64_t *va, uint32_t *size, const char *name) {
  return HTEE_NamedSharedMem(va, size, name, HTEE_SYS_ACQUIRE_NAMED_SHM);
}

int HTEE_ReleaseNamedSharedMem(uint64_t *va, uint32_t *size, const char *name) {
  return HTEE_NamedSharedMem(va, size, name, HTEE_SYS_RELEASE_NAMED_SHM);
}

uint32_t HTEE_EfuseSbcEnabled() {
  uint32_t enabled = 0;
  // A failure comes back in the same integer as the flag, so callers must compare with 1, not test
  // for nonzero.
  if (ioctl_func("efuse sbc enabled", HTEE_SYS_EFUSE_SBC_ENABLED, &enabled) != TZ_RESULT_SUCCESS)
    return TZ_RESULT_ERROR_GENERIC;
  return enabled;
}

TZ_RESULT HTEE_EfusePubkHashCmp(const uint8_t *hash, uint32_t len) {
  // The length check bounds the copy below: 32 bytes pass, 33 do not.
  if (!hash || len > Efuse_hash_len) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  htee_efuse_hash_req r{};
  memcpy(r.hash, hash, len);
  r.len = len;
  return ioctl_func("efuse pubk hash cmp", HTEE_SYS_EFUSE_PUBK_HASH_CMP, &r);
}

TZ_RESULT HTEE_EnableImgsensorProtection() {
  return devapc("enable imgsensor protection", HTEE_SYS_DEVAPC_IMGSENSOR, 1, 0);
}
TZ_RESULT HTEE_DisableImgsensorProtection() {
  return devapc("disable imgsensor protection", HTEE_SYS_DEVAPC_IMGSENSOR, 0, 0);
}
TZ_RESULT HTEE_EnableCameraIspProtection(uint32_t isp) {
  return devapc("enable camera isp protection", HTEE_SYS_DEVAPC_CAMERA_ISP, 1, isp);
}
TZ_RESULT HTEE_DisableCameraIspProtection(uint32_t isp) {
  return devapc("disable camera isp protection", HTEE_SYS_DEVAPC_CAMERA_ISP, 0, isp);
}
TZ_RESULT HTEE_EnableVdecProtection() { return devapc("enable vdec protection", HTEE_SYS_DEVAPC_VDEC, 1, 0); }
TZ_RESULT HTEE_DisableVdecProtection() { return devapc("disable vdec protection", HTEE_SYS_DEVAPC_VDEC, 0, 0); }
TZ_RESULT HTEE_EnableVencProtection() { return devapc("enable venc protection", HTEE_SYS_DEVAPC_VENC, 1, 0); }
TZ_RESULT HTEE_DisableVencProtection() { return devapc("disable venc protection", HTEE_SYS_DEVAPC_VENC, 0, 0); }
TZ_RESULT HTEE_EnableM4uProtection() { return devapc("enable m4u protection", HTEE_SYS_DEVAPC_M4U, 1, 0); }
TZ_RESULT HTEE_DisableM4uProtection() { return devapc("disable m4u protection", HTEE_SYS_DEVAPC_M4U, 0, 0); }
