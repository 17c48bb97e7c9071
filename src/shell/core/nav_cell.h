// NavState behind the "nav" read-write lock. A write that changes the known places (the origins
// `main` may show, and the sign-in) tells the cell's listener once its lock is released, so that
// whoever keeps a copy of them (`main`'s link guard) hears of every change without each writer
// having to remember to say so.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/guarded.h"
#include "shell/core/nav_state.h"

namespace tessmerel {

// The fields of NavState the places `main` may leave to the engine follow from: each known
// origin as an origin (none: empty), and the sign-in.
struct KnownPlaces {
  std::vector<std::string> shell_origins;
  std::string local_origin, distant_origin, hosted_origin;
  bool signed_in = false;
  bool operator==(const KnownPlaces&) const = default;
};
KnownPlaces known_places_of(const NavState& nav);

class NavCell {
 public:
  // Hears of each change of the known places with a copy of the state after it, on the thread
  // that made it (or that of a change made at the same time), no lock held. The calls come in
  // the order of the changes; one overtaken by a newer change before it was told may be left out,
  // never the newest.
  using Listener = std::function<void(const NavState& nav)>;

  // Writing access: what the writer changed in the known places is told once the lock is released.
  class Write {
   public:
    NavState* operator->() const { return value_; }
    NavState& operator*() const { return *value_; }
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

   private:
    friend class NavCell;
    Write(NavCell& cell) : cell_(&cell), value_(&cell.value_), lock_(cell.mutex_) {}
    NavCell* cell_;
    NavState* value_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  NavCell(std::string_view name, NavState value);

  Guard<const NavState, std::shared_lock<std::shared_mutex>> read() const {
    return {value_, std::shared_lock(mutex_)};
  }
  Write write() { return Write(*this); }
  std::string_view name() const { return name_; }

  // Set once, before the first write.
  void set_listener(Listener listener) { listener_ = std::move(listener); }
  // Tells the listener the known places as they are now, in line with the changes (for a
  // keeper that has just come into being).
  void tell_known_places();

 private:
  // Under the write lock: when the known places differ from those last told, a copy to tell.
  std::optional<std::pair<NavState, std::uint64_t>> take_change(bool always);
  // No lock held: hands the state to the listener unless a newer one was handed already. One
  // thread tells at a time; states handed meanwhile wait for it, and only the newest is told.
  void tell(NavState nav, std::uint64_t serial);

  std::string_view name_;
  mutable std::shared_mutex mutex_;
  NavState value_;
  KnownPlaces told_;          // under mutex_
  std::uint64_t serial_ = 0;  // under mutex_: one more for each change to tell

  std::mutex tell_mutex_;
  std::optional<NavState> waiting_;  // under tell_mutex_
  std::uint64_t handed_serial_ = 0;  // under tell_mutex_
  bool telling_ = false;             // under tell_mutex_
  Listener listener_;
};

}  // namespace tessmerel
