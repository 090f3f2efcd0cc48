#include "nw/normal_world.h"

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/kip.h"
#include "nw/boot_data.h"
#include "nw/log.h"
#include "smc_ids.h"
#include "tee_device.h"

namespace nw {

void publish_name(const char *name, kern::Cap_idx cap) {
  kern::Cap_idx idx = kern::get_cap(name);
  if (kern::cap_is_invalid(idx)) {
    idx = kern::cap_alloc();
    kern::add_name(name, idx);
  }
  kern::cap_copy(idx, cap);
}

Normal_world::Normal_world(const Config &cfg) : cfg_(cfg) {
  kern::boot();
  if (cfg_.rpmb_file.empty()) cfg_.rpmb_file = cfg_.root + ".rpmb";
  if (!write_boot_data(cfg_.secure, cfg_.boot)) ok_ = false;

  icu_ = kern::cap_alloc();
  if (kern::create_icu(icu_) != 0) {
    log("normal world: no interrupt controller\n");
    ok_ = false;
  }
  rpmb_ = Rpmb_device::open(cfg_.rpmb_file, cfg_.rpmb);
  if (!rpmb_) ok_ = false;
  apply_boot_stages();
  agent_ = std::make_unique<Agent>(cfg_.root, rpmb_.get());
  if (!agent_->ok()) ok_ = false;
  driver_ = std::make_unique<Driver>(cfg_, *agent_);
  // Everything before the device: once a client can reach the device, the
  // normal world is all there (a client that has seen the device may, for
  // instance, take every free descriptor of this process).
  spi_ = std::make_unique<hw::Spi_controller>();
  if (!spi_->ok()) {
    log("normal world: no SPI controller\n");
    ok_ = false;
  } else {
    if (cfg_.ese) {
      ese_ = std::make_unique<hw::Ese_card>();
      spi_->attach(hw::spi::Cs_ese, ese_.get());
    }
    spi_->attach(hw::spi::Cs_driver, &loopback_);
  }
  monitor_ = std::make_unique<Monitor>();
  monitor_->set_call_hook([this] { driver_->on_tee_call(); });
  wire_monitor();
  // Every secure interrupt raised here hands the secure world something to
  // do: its idle yield returns.
  icu_observer_ = kern::icu_observe([this](unsigned) { monitor_->enter_secure_world(); });
  if (!cfg_.device.empty()) {
    device_ = std::make_unique<Tee_device>(cfg_.device, *driver_, cfg_.device_limits,
                                           cfg_.layout);
    if (!device_->ok()) ok_ = false;
  }
}

Normal_world::~Normal_world() {
  kern::icu_unobserve(icu_observer_);
  // Waiters first, then what they wait in.
  stop();
  monitor_.reset();
  driver_.reset();
}

size_t Normal_world::device_clients() const { return device_ ? device_->connections() : 0; }

void Normal_world::stop() {
  spi_.reset();
  driver_->stop();
  device_.reset();
}

// What the boot stages before the TEE would have done: the security
// manager's policy bits in the kernel info page, the RPMB key.
void Normal_world::apply_boot_stages() {
  constexpr uint64_t Counter_check_on = uint64_t{1} << 6;  // of the two bits of Rollback_check
  uint64_t c = kern::kip_config() & ~(kern::Kip_cfg::Rollback_check | kern::Kip_cfg::Efuse_off);
  if (cfg_.counter_check) c |= Counter_check_on;
  if (cfg_.efuse_disabled) c |= kern::Kip_cfg::Efuse_off;
  kern::kip_set_config(c);
  if (rpmb_ && cfg_.rpmb_key_at_boot && !rpmb_->key_programmed()) rpmb_->program_key(cfg_.boot.rpmb_key);
}

void Normal_world::publish_names() {
  publish_name("arm_smc", monitor_->gate());
  publish_name("icu", icu_);
}

void Normal_world::wire_monitor() {
  using Reply = Monitor::Reply;
  using Call = Monitor::Call;
  Monitor &m = *monitor_;
  const Reply none{0, 0, 0, 0};
  auto recorded = [none](const Call &) { return none; };

  // Trusted-OS calls of the gateway.
  m.set_handler(T_YIELD_TO_REE, recorded);
  m.hold_idle_calls(T_YIELD_TO_REE);
  m.set_handler(T_NOTIFY_REE, [this, &m, none](const Call &) {
    driver_->on_notify_ree();
    m.after_reply([this] { driver_->answer_requests(); });
    return none;
  });
  m.set_handler(T_GET_NQ_MEMORY, [this](const Call &) {
    auto [pa, size] = driver_->on_get_nq_memory();
    return Reply{0, pa, size, 0};
  });
  m.set_handler(T_BOOT_FAILED, [this, none](const Call &) {
    driver_->on_boot_failed();
    return none;
  });
  m.set_handler(T_GET_NOTIFY_IRQ,
                [this](const Call &) { return Reply{cfg_.notify_irq, 0, 0, 0}; });
  m.set_handler(T_MSG_STATE_ON, [this, none](const Call &) {
    msg_state_ = true;
    return none;
  });
  m.set_handler(T_MSG_STATE_OFF, [this, none](const Call &) {
    msg_state_ = false;
    return none;
  });
  m.set_handler(T_GATEWAY_READY, [this, none](const Call &) {
    driver_->on_gateway_ready();
    return none;
  });
  // Interrupt routing: recorded only.
  for (uint64_t id : {T_SET_IRQ_AS_FIQ, T_SET_IRQ_AS_IRQ, T_TRIGGER_SGI, T_SET_PPI_AS_FIQ,
                      T_SET_PPI_AS_IRQ})
    m.set_handler(id, recorded);
  m.set_handler(T_SET_LOG_LEVEL, [none](const Call &c) {
    if (c.w[1] <= 7) kern::kip_set_log_threshold(unsigned(c.w[1]));
    return none;
  });

  // The storage server's calls.
  m.set_handler(T_GET_BOOT_PARAMS, [this](const Call &) {
    return Reply{0, cfg_.secure.arg_page(), Secure_layout::Key_block_offset,
                 cfg_.boot.rot_first_cursor};
  });
  m.set_handler(T_GET_RPMB_VIR_FLAG, [this](const Call &) {
    bool programmed = rpmb_ && rpmb_->key_programmed();
    return Reply{cfg_.boot.virtual_rpmb ? 1u : 0u, programmed ? 0u : 1u, 0, 0};
  });
  m.set_handler(HVN_SIP_TEE_QUERY, [this](const Call &c) {
    if (c.w[1] != HVN_SIP_TEE_QUERY_MEM_START) return Reply{Monitor::Unknown_call, 0, 0, 0};
    return Reply{tee_query_mem_start(cfg_.secure), 0, 0, 0};
  });
  m.set_handler(HVN_SIP_GET_ROOT_OF_TRUST_AARCH32,
                [this](const Call &c) { return root_of_trust_chunk(cfg_.boot, c.w[1]); });
}

}  // namespace nw
