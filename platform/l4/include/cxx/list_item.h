// Intrusive doubly linked ring item: two links, next and previous. A fresh
// item points at itself in both, which means it is in no list.
#pragma once

namespace cxx {

class List_item {
 public:
  List_item() : next_(this), prev_(this) {}
  List_item(const List_item &) : next_(this), prev_(this) {}
  List_item &operator=(const List_item &) { return *this; }

  List_item *get_next_item() const { return next_; }
  List_item *get_prev_item() const { return prev_; }
  void set_next_item(List_item *n) { next_ = n; }
  void set_prev_item(List_item *p) { prev_ = p; }
  bool is_alone() const { return next_ == this; }

 private:
  List_item *next_;
  List_item *prev_;
};

}  // namespace cxx
