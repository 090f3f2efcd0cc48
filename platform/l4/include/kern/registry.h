// Object registry and server loop.
//
// A server object is registered on a gate: a named gate of the initial table
// or a fresh one. The gate is bound to the registry's thread with the
// object's address as label; at each message the registry finds the object
// among those it registered (an unknown label is dropped, never used as a
// pointer) and calls its dispatch with the rights of the invoked capability.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "kern/caps.h"
#include "kern/stream.h"

namespace kern {

// What dispatch answers: a reply tag, or No_reply.
constexpr int64_t No_reply_label = -1000;
inline Msg_tag no_reply() { return Msg_tag(No_reply_label); }

class Server_object {
 public:
  virtual ~Server_object() = default;
  // `rights` are the W and S rights of the invoked capability; `tag` the
  // request's tag; the stream reads the request and writes the reply.
  virtual Msg_tag dispatch(uint64_t rights, Msg_tag tag, Ipc_stream &ios) = 0;
  // Receive buffers this object needs before each wait.
  virtual void buffer_demand(Rcv_bufs &bufs) const { (void)bufs; }
  Cap_idx obj_cap() const { return cap_; }

 private:
  friend class Registry;
  Cap_idx cap_ = Cap_invalid;
  bool owns_cap_ = false;
};

class Registry {
 public:
  // Serves on `thread` (the calling thread when Cap_invalid).
  explicit Registry(Cap_idx thread = Cap_invalid);
  ~Registry();
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  // On the named gate of the initial table; returns its index or Cap_invalid.
  Cap_idx register_obj(Server_object *o, const char *name);
  // On an existing gate capability.
  Cap_idx register_obj_on(Server_object *o, Cap_idx gate);
  // On a fresh gate; returns its index or Cap_invalid.
  Cap_idx register_obj(Server_object *o);
  // Later messages find no object; a gate the registry made is destroyed.
  // Called on another thread than the registry's, it returns only once no
  // dispatch of `o` runs any more, also when `o` was unregistered before
  // (by its own dispatch, say): whoever frees a server object calls this
  // first, so that no handler runs on a freed object.
  void unregister_obj(Server_object *o);

  // The registered object a received label names, or null.
  Server_object *find(uint64_t label) const;

  // Serves until stop() is called from a dispatch (or for ever).
  void loop();
  void stop() { stop_ = true; }

  // Serves one request that has been received (tag, label); returns the
  // reply to send (No_reply_label for none).
  Msg_tag handle(Msg_tag tag, uint64_t label);

  Cap_idx thread() const { return thread_; }

 private:
  void set_buffers() const;

  Cap_idx thread_;
  mutable std::mutex lock_;  // guards objs_, dispatching_, dispatcher_
  std::condition_variable idle_;  // signalled when a dispatch ends
  std::set<Server_object *> objs_;
  // The object whose dispatch runs, and the thread that runs it.
  Server_object *dispatching_ = nullptr;
  std::thread::id dispatcher_;
  bool stop_ = false;
};

}  // namespace kern
