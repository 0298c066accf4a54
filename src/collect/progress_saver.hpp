// When the progress file is written. With an interval of 0 every save writes at once
// (saveState). With an interval of N seconds a changed state is written at once when
// this saver wrote nothing in the last N seconds, and otherwise held back until N
// seconds after its last write: the file then changes at most once every N seconds,
// a change waits at most N seconds, and only states that a cycle has finished with
// are written. A save of an unchanged state is never held back: it only puts back a
// file that was removed or replaced (saveState).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "collect/progress_state.hpp"

namespace quorvel {

class ProgressSaver {
 public:
  using Clock = std::chrono::steady_clock;
  // Asked to call saveDue() at the given time; a later request replaces an earlier one.
  using WakeAt = std::function<void(Clock::time_point)>;

  // An interval longer than kMaxProgressSaveSeconds counts as that long.
  static constexpr int64_t kMaxProgressSaveSeconds = int64_t{1} << 31;

  ProgressSaver(std::string path, int64_t intervalSeconds, WakeAt wakeAt = {});

  // A cycle is done with `state`: written now, or held back as described above.
  void save(const State& state);
  // The time asked for has come: writes a change that was held back.
  void saveDue(const State& state);
  // Writes `state` now, held back or not (at start and at a stop). It opens no
  // interval: the first change after it is written at once.
  void saveNow(const State& state);

  bool holding() const { return holding_; }

  // Test seam: the clock the intervals are measured on.
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  bool changedSinceWrite(const State& state) const;
  void write(const State& state);

  std::string path_;
  Clock::duration interval_;
  WakeAt wakeAt_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  // The list's revision and presence as last handed to saveState.
  uint64_t revision_ = 0;
  bool present_ = false;
  // When save() or saveDue() last wrote; saveNow() does not count.
  std::optional<Clock::time_point> lastWrite_;
  bool holding_ = false;  // a change waits for saveDue()
};

}  // namespace quorvel
