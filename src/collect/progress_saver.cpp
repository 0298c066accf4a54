/*
 * Compares a state's list revision and presence with those last handed to saveState, and from that
 * and the time since the last write decides whether to write. save() writes or marks a change as
 * held; saveDue() later writes it. No copy of a held state is kept, so saveDue() needs the current
 * one.
 */
#include "collect/progress_saver.hpp"

#include <algorithm>
#include <utility>

namespace quorvel {

ProgressSaver::ProgressSaver(std::string path, int64_t intervalSeconds, WakeAt wakeAt)
    : path_(std::move(path)),
      interval_(
          std::chrono::seconds(std::clamp<int64_t>(intervalSeconds, 0, kMaxProgressSaveSeconds))),
      wakeAt_(std::move(wakeAt)) {}

void ProgressSaver::save(const State& state) {
  if (!changedSinceWrite(state)) {
    // Nothing new to write; saveState only checks that the file is still in place.
    holding_ = false;
    saveState(path_, state);
    return;
  }
  if (interval_.count() == 0) {
    write(state);
    return;
  }
  // The wake-up already requested covers this change too.
  if (holding_) return;
  if (!lastWrite_ || now_() - *lastWrite_ >= interval_) {
    write(state);
    lastWrite_ = now_();
    return;
  }
  // With a 10 s interval and a write at 100 s, a change at 104 s waits until 110 s.
  holding_ = true;
  if (wakeAt_) wakeAt_(*lastWrite_ + interval_);
}

void ProgressSaver::saveDue(const State& state) {
  if (!holding_) return;
  write(state);
  lastWrite_ = now_();
}

void ProgressSaver::saveNow(const State& state) {
  write(state);
}

bool ProgressSaver::changedSinceWrite(const State& state) const {
  return state.Hashes.revision() != revision_ || state.HashesPresent != present_;
}

void ProgressSaver::write(const State& state) {
  holding_ = false;
  saveState(path_, state);
  revision_ = state.Hashes.revision();
  present_ = state.HashesPresent;
}

}  // namespace quorvel
