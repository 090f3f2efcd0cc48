// The secure monitor and the normal world together, as tests and the
// main job use them: the monitor on "arm_smc" with every call of the TEE
// wired to the parts below, the interrupt controller whose interrupts the
// driver raises, the driver with its TEE client device, the agent with the
// RPMB device, the boot data in secure memory, and the hardware models
// whose interrupts go through that controller: the SPI controller with,
// on its chip select 0 unless the configuration leaves it out, the embedded
// secure element and, on chip select 1, the loopback device of the SPI
// driver TA. The models' memory enters the physical map here, so the
// TEE's programs (started later) see it.
// The gateway's idle yield (T_YIELD_TO_REE from its idle thread) is held
// until the next secure interrupt raised here.
#pragma once

#include <atomic>
#include <memory>

#include "hw/ese_card.h"
#include "hw/spi_controller.h"
#include "hw/spi_loopback.h"
#include "kern/types.h"
#include "nw/agent.h"
#include "nw/config.h"
#include "nw/driver.h"
#include "nw/monitor.h"
#include "nw/rpmb_device.h"

namespace nw {

class Tee_device;

// Puts `cap` under `name` in this task's initial table; a name used before
// keeps its slot and gets the new object.
void publish_name(const char *name, kern::Cap_idx cap);

class Normal_world {
 public:
  explicit Normal_world(const Config &cfg);
  ~Normal_world();
  Normal_world(const Normal_world &) = delete;
  Normal_world &operator=(const Normal_world &) = delete;

  // False when a part could not be made (see the log).
  bool ok() const { return ok_; }

  // The normal world goes away, as at its end: every waiting client
  // request ends with communication, the TEE client device closes.
  void stop();

  // "arm_smc" and "icu" in this task's own table, for TEE code that runs
  // in the same process (tests).
  void publish_names();
  kern::Cap_idx smc_gate() const { return monitor_->gate(); }
  kern::Cap_idx icu() const { return icu_; }

  Monitor &monitor() { return *monitor_; }
  Driver &driver() { return *driver_; }
  // Client connections of the device not yet ended (tests).
  size_t device_clients() const;
  Tee_device *device() { return device_.get(); }  // none without Config::device
  Agent &agent() { return *agent_; }
  Rpmb_device *rpmb() { return rpmb_.get(); }
  hw::Spi_controller &spi() { return *spi_; }
  hw::Ese_card *ese() { return ese_.get(); }  // null without the eSE
  const Config &config() const { return cfg_; }

  // Monitor state the TEE can change.
  bool msg_state() const { return msg_state_; }

 private:
  void wire_monitor();
  void apply_boot_stages();

  Config cfg_;
  bool ok_ = true;
  kern::Cap_idx icu_ = kern::Cap_invalid;
  std::unique_ptr<Rpmb_device> rpmb_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<Tee_device> device_;
  std::unique_ptr<Monitor> monitor_;
  hw::Spi_loopback loopback_;  // before the controller, which outlives neither device
  std::unique_ptr<hw::Ese_card> ese_;
  std::unique_ptr<hw::Spi_controller> spi_;
  std::atomic<bool> msg_state_{false};
  long icu_observer_ = 0;
};

}  // namespace nw
