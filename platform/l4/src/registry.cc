// Object registry and server loop.
#include "kern/registry.h"

#include <exception>
#include <new>

#include "kern/boot.h"
#include "kern/factory.h"

namespace kern {

Registry::Registry(Cap_idx thread) : thread_(cap_is_invalid(thread) ? thread_self() : thread) {}

Registry::~Registry() {
  std::set<Server_object *> objs;
  {
    std::lock_guard l(lock_);
    objs = objs_;
  }
  for (Server_object *o : objs) unregister_obj(o);
}

Cap_idx Registry::register_obj_on(Server_object *o, Cap_idx gate) {
  if (gate_bind(gate, thread_, reinterpret_cast<uint64_t>(o)) < 0) return Cap_invalid;
  std::lock_guard l(lock_);
  o->cap_ = gate;
  o->owns_cap_ = false;
  objs_.insert(o);
  return gate;
}

Cap_idx Registry::register_obj(Server_object *o, const char *name) {
  Cap_idx g = get_cap(name);
  if (cap_is_invalid(g) || !cap_valid(g)) return Cap_invalid;
  return register_obj_on(o, g);
}

Cap_idx Registry::register_obj(Server_object *o) {
  Cap_idx g = cap_alloc();
  if (cap_is_invalid(g)) return Cap_invalid;
  if (create_gate_bound(g, thread_, reinterpret_cast<uint64_t>(o)) < 0) {
    cap_free(g);
    return Cap_invalid;
  }
  std::lock_guard l(lock_);
  o->cap_ = g;
  o->owns_cap_ = true;
  objs_.insert(o);
  return g;
}

void Registry::unregister_obj(Server_object *o) {
  Cap_idx cap;
  bool owns;
  {
    std::unique_lock l(lock_);
    const bool listed = objs_.erase(o) != 0;
    // (2) A dispatch of `o` that runs on the registry's thread ends before
    // we return; on that thread itself it is the caller's own.
    idle_.wait(l, [&] {
      return dispatching_ != o || dispatcher_ == std::this_thread::get_id();
    });
    if (!listed) return;
    cap = o->cap_;
    owns = o->owns_cap_;
    o->cap_ = Cap_invalid;
  }
  // A gate the registry made goes for every holder; a named gate is only
  // unbound from here (its label no longer names an object).
  if (owns) cap_free(cap);
  else gate_bind(cap, thread_, 0);
}

Server_object *Registry::find(uint64_t label) const {
  auto *o = reinterpret_cast<Server_object *>(label & ~uint64_t{3});
  std::lock_guard l(lock_);
  return objs_.count(o) ? o : nullptr;
}

namespace {

// (1) Marks a dispatch as running from the lookup that found its object to
// its end (3), so that unregister_obj (2) can wait for it.
struct Dispatch_mark {
  std::mutex &lock;
  std::condition_variable &idle;
  Server_object *&dispatching;
  ~Dispatch_mark() {
    {
      std::lock_guard l(lock);
      dispatching = nullptr;
    }
    idle.notify_all();  // (3)
  }
};

}  // namespace

void Registry::set_buffers() const {
  Rcv_bufs b;
  {
    std::lock_guard l(lock_);
    for (Server_object *o : objs_) o->buffer_demand(b);
  }
  utcb()->rcv = b;
}

Msg_tag Registry::handle(Msg_tag tag, uint64_t label) {
  auto *o = reinterpret_cast<Server_object *>(label & ~uint64_t{3});
  {
    // (1) Found and marked in one step: an object unregistered meanwhile
    // is not found, one unregistered later is waited for.
    std::lock_guard l(lock_);
    if (!objs_.count(o)) return no_reply();  // unknown label: dropped
    dispatching_ = o;
    dispatcher_ = std::this_thread::get_id();
  }
  Dispatch_mark mark{lock_, idle_, dispatching_};
  Ipc_stream ios(tag.words);
  try {
    return o->dispatch(label & 3, tag, ios);
  } catch (const std::bad_alloc &) {
    return Msg_tag(Err::Nomem);
  } catch (const std::exception &e) {
    report("server object failed: %s", e.what());
    return Msg_tag(Err::Inval);
  }
}

void Registry::loop() {
  uint64_t label = 0;
  set_buffers();
  Msg_tag t = ipc_wait(&label);
  while (!stop_) {
    Msg_tag reply = t.has_error() ? no_reply() : handle(t, label);
    if (stop_) break;
    set_buffers();
    if (reply.label == No_reply_label) t = ipc_wait(&label);
    else t = ipc_reply_and_wait(reply, &label);
  }
}

}  // namespace kern
