// The verify server: "VSD" (Verify_namespace) answers VSD_QUERY_TA
// (secmgr_ipc.h) with the verified, decrypted image of a TA in a dataspace.
//
// Image lifetime. The dataspace of a successful query is handed over to the
// TA loader, which hands it on to the TA's runtime through "ta_ns": on this
// platform freeing a dataspace its maker made cuts it off for every holder
// (its memfd is truncated), and the loader drops its launch lock before the
// TA's runtime has fetched and loaded the image. So the query's reference
// count decrement hands the image over, and the next successful query drops
// only the manager's own copy: another client's open cannot cut a starting
// or running TA's image away. A refused image is deleted at once.
#pragma once

#include <functional>
#include <mutex>

#include "kern/registry.h"
#include "sec_verify.h"

class Verify_namespace : public kern::Server_object {
 public:
  using Pipeline = std::function<int(Vsd_query_request &)>;
  // `pipeline` verifies one request (package_query_ta; tests put a script
  // in its place).
  explicit Verify_namespace(Pipeline pipeline = package_query_ta) : pipeline_(std::move(pipeline)) {}

  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

  // The image of the last successful query (the manager's own copy), or
  // Cap_invalid.
  kern::Cap_idx last_image();

 private:
  Pipeline pipeline_;
  std::mutex verify_mutex_;  // one VSD_QUERY_TA at a time; guards last_image_
  kern::Cap_idx last_image_ = kern::Cap_invalid;
};

// The verify thread: registers a Verify_namespace on "VSD" and serves it
// for ever. `bound` is called once, true when "VSD" is bound, false when it
// could not be ("failed to register verify namespace"; the thread then
// ends).
void start_verify_server(const std::function<void(bool)> &bound);
