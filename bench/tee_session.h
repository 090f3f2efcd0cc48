// One TEE for every benchmark of a run, booted as the main job boots it
// (teetest::Tee_system), with one session open on test_kta.
#pragma once

#include <memory>
#include <thread>

#include "tee_client_api.h"
#include "tee_system.h"

namespace bench {

struct Tee_session {
  std::unique_ptr<teetest::Tee_system> system = std::make_unique<teetest::Tee_system>();
  TEEC_Context ctx{};
  TEEC_Session session{};
  bool ok = false;

  Tee_session() {
    static const TEEC_UUID test_kta = {0x01020304, 0x0506, 0x0708,
                                       {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
    if (!system->started()) return;
    if (TEEC_InitializeContext(system->device().c_str(), &ctx) != TEEC_SUCCESS) return;
    TEEC_Operation op{};
    uint32_t origin;
    ok = TEEC_OpenSession(&ctx, &session, &test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) ==
         TEEC_SUCCESS;
  }
  // Runs at the program's exit, when the main thread's message registers
  // are gone: the TEE is taken down on a thread of its own.
  ~Tee_session() {
    std::thread([this] {
      if (ok) TEEC_CloseSession(&session);
      TEEC_FinalizeContext(&ctx);
      system.reset();
    }).join();
  }
};

// The run's TEE and session, made at the first use; null when the TEE did
// not start or the session did not open.
inline Tee_session *tee_session() {
  static std::unique_ptr<Tee_session> t = std::make_unique<Tee_session>();
  return t->ok ? t.get() : nullptr;
}

}  // namespace bench
