// libese_spi_p73: the SPI transport to the embedded secure element, an
// outside library of the eSE server (stand-in).
//
// The element sits on chip select 0 of the SPI controller "HVN1001_SPI"
// (register map hw/spi_regs.h). The probe maps the controller's register
// window through the memory-map server ("wymap_map"). APDUs travel in
// ISO/IEC 7816-3 T=1 blocks (hw/t1.h): a command longer than the card's
// information field goes out chained, an answer comes back chained; a block
// with a bad LRC is asked for again, a block that does not come within the
// block waiting time makes the master send its last block again, the card
// may ask for more time (S(WTX)), and after P73_MAX_RETRIES failures of one
// exchange the link is resynchronised (S(RESYNCH), at most P73_MAX_RESYNCH
// tries) and the APDU sent once more. So a card that does not answer fails
// the call within
//   2 x (1 + P73_MAX_RETRIES) + P73_MAX_RESYNCH
// block waiting times (and the extra time it asked for with S(WTX))
// instead of blocking the caller. Each SPI transfer
// holds "global_lock" (when the program has it), as every SPI master of the
// system does. Waits run on the layer's scaled clock.
//
// Not thread-safe: one caller at a time per device (the eSE server serves
// its clients on one thread).
#ifndef ESE_SPI_P73_H
#define ESE_SPI_P73_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct spi_device spi_device;

#define P73_OK 0
#define P73_ERR_PARAM (-1)     // a null pointer, an empty command, or one over P73_MAX_APDU
#define P73_ERR_LINK (-2)      // the card did not answer within the retry bound
#define P73_ERR_OVERFLOW (-3)  // the answer is longer than the caller's buffer (not taken)

#define P73_MAX_APDU 0x10000u  // the largest command and answer, bytes
#define P73_MAX_RETRIES 3u
#define P73_MAX_RESYNCH 2u

// Sets the module up; 0. The result is not used.
int spi_module_init(void);

// The device of the named controller ("HVN1001_SPI") with the secure
// element on chip select 0, or null: another name, no "wymap_map", the
// window cannot be mapped, or no device on chip select 0 (no eSE bus).
spi_device *arm_spi_probe(const char *name);

// Resets the card (S(RESET)) and takes its answer to reset into atr (at
// most cap bytes; *len the ATR's length).
int p73_t1_reset(spi_device *dev, uint8_t *atr, size_t cap, size_t *len);

// Sends one command APDU and takes its answer into rsp (*rsp_len its
// length, at most cap).
int p73_t1_transceive(spi_device *dev, const uint8_t *cmd, size_t len, uint8_t *rsp, size_t cap,
                      size_t *rsp_len);

// What the link has gone through since the probe.
typedef struct p73_link_stats {
  uint32_t transfers;   // SPI transfers
  uint32_t spi_errors;  // transfers that failed or did not end
  uint32_t lrc_errors;  // blocks from the card asked for again
  uint32_t timeouts;    // block waiting times run out
  uint32_t resynch;     // S(RESYNCH) sent
  uint32_t wtx;         // S(WTX) requests granted
} p73_link_stats;
void p73_get_link_stats(const spi_device *dev, p73_link_stats *out);

#ifdef __cplusplus
}
#endif

#endif
