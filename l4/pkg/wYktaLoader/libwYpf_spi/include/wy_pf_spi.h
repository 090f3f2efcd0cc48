/* libwYpf_spi: SPI transfers of a TA through the SPI driver TA (driver id
 * 0x90999), under the system-wide "global_lock".
 *
 * The library keeps one Spi_msg and its buffers per process, made at the
 * first transfer, and the driver open between transfers. The driver reads
 * the message and the buffers it names through this TA's
 * Usermap_dataspace: ioctl Spi_ioctl_transfer clocks tx_len bytes out of
 * the transmit buffer and then rx_len more, and writes every byte it
 * clocked in, tx_len + rx_len of them, to the receive buffer. */
#ifndef WY_PF_SPI_H
#define WY_PF_SPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPI_DRIVER_ID 0x90999u
/* The driver's ioctl that performs one Spi_msg. */
#define SPI_IOCTL_TRANSFER 1u

/* The buffers: a transfer needs tx_len <= SPI_TX_MAX and
 * tx_len + rx_len <= SPI_RX_MAX. */
#define SPI_TX_MAX 0x40000u
#define SPI_RX_MAX 0x80000u
#define SPI_CONFIG_SIZE 80u

/* Spi_msg, 36 bytes, packed (addresses in the calling TA):
 *   +0 u32 tx_len   +4 u32 rx_len   +8 u32 mode
 *   +12 u64 transmit buffer   +20 u64 receive buffer
 *   +28 u64 the copy of the 80 configuration bytes */
struct __attribute__((packed)) Spi_msg {
  uint32_t tx_len;
  uint32_t rx_len;
  uint32_t mode;
  uint64_t tx_buf;
  uint64_t rx_buf;
  uint64_t config;
};

#ifdef __cplusplus
static_assert(sizeof(Spi_msg) == 36, "Spi_msg is 36 bytes");
static_assert(offsetof(Spi_msg, tx_buf) == 12, "transmit buffer at +12");
static_assert(offsetof(Spi_msg, rx_buf) == 20, "receive buffer at +20");
static_assert(offsetof(Spi_msg, config) == 28, "configuration at +28");
#endif

/* The library's state (exported, as its users expect). */
extern struct Spi_msg *msg_data;  /* the message, null until the first transfer */
extern uint32_t handle;           /* the driver handle */
extern uint32_t open_flag;        /* the driver is open */
extern uint32_t mflag;            /* the message and buffers are made */
extern void *_spi;                /* not used */

/* One transfer: tx_len bytes of tx out, then rx_len more clocked; rx
 * receives all tx_len + rx_len bytes clocked in (it must hold that many).
 * config is 80 bytes. 0; -1 a null buffer, a transfer larger than the
 * buffers (refused before anything is copied or sent), no memory, a failed
 * ioctl (the driver is closed and the buffers freed; the next transfer
 * opens again) or "global_lock" that cannot be taken; -2 the driver cannot
 * be opened. */
int wy_pf_spi_send_and_receive(const uint8_t *tx, uint8_t *rx, uint32_t tx_len, uint32_t rx_len,
                               const void *config, uint32_t mode);

/* Whatever their arguments: nothing to do, 0. */
#ifdef __cplusplus
int wy_pf_spi_read(...);
int wy_pf_spi_setup(...);
int wy_pf_spi_get_dev(...);
#else
int wy_pf_spi_read();
int wy_pf_spi_setup();
int wy_pf_spi_get_dev();
#endif

#ifdef __cplusplus
}
#endif

#endif
