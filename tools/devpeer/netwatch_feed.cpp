/*
 * Simulates a growing last-heard log whose length is worked out from elapsed time, so no timer or
 * thread is needed. report() asks published() how many lines should exist, lets materialize()
 * build the ones still due, then joins the newest. Changing the pace moves the anchor, so lines
 * already counted stay counted. The random choices come from one seeded generator, so adding or
 * reordering a draw changes the output for a given seed.
 */
#include "netwatch_feed.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/clock.hpp"

namespace quorvel::devpeer {
namespace {

constexpr std::array<const char*, 12> kCallsigns = {"DL1ABC", "PA3XYZ", "G4KLM",  "ON4AB",
                                                    "F5NOP",  "OE1QRS", "SP9TUV", "OK2WXY",
                                                    "HB9CDE", "EA3FGH", "IZ1JKL", "9A2MNO"};
constexpr std::array<int, 8> kTalkgroups = {262, 91, 2, 9, 204, 232, 2620, 26298};

// "2026-12-17 10:00:01" from a Unix time.
std::string reportTime(int64_t unixTime) {
  // The expected form, as in "2026-12-17T10:00:01Z", has 20 characters with the T at index 10; a
  // string of another length is returned unchanged.
  std::string t = formatRFC3339UTC(unixTime);
  if (t.size() == 20) {
    t[10] = ' ';
    t.pop_back();
  }
  return t;
}

}  // namespace

NetwatchFeed::NetwatchFeed(FeedShape shape, double now, int64_t nowUnix)
    : shape_(shape),
      rng_(shape.seed),
      anchorTime_(now),
      anchorCount_(static_cast<uint64_t>(std::max(0, shape.initialLines))),
      lastLineUnix_(nowUnix - shape.initialLines) {}

// At least 64 lines are kept even for a shorter report, which leaves repeats a pool to copy from.
size_t NetwatchFeed::capacity() const {
  return static_cast<size_t>(std::max(shape_.reportLines, 64));
}

// With an anchor count of 5, 0.5 lines per second and 7 seconds elapsed, floor(3.5) gives 3, so
// the result is 8 plus extra_.
uint64_t NetwatchFeed::published(double now) const {
  double elapsed = std::max(0.0, now - anchorTime_);
  double byTime = std::floor(elapsed * shape_.linesPerSecond);
  // Far beyond any real run; keeps the conversion defined.
  byTime = std::min(byTime, 1e15);
  return anchorCount_ + static_cast<uint64_t>(byTime) + extra_;
}

void NetwatchFeed::setLinesPerSecond(double linesPerSecond, double now) {
  // This must run before the anchor time and pace change. extra_ is taken off because published()
  // adds it again.
  anchorCount_ = published(now) - extra_;
  anchorTime_ = now;
  shape_.linesPerSecond = linesPerSecond;
}

std::string NetwatchFeed::freshLine(uint64_t seq, int64_t unixTime) {
  uint64_t r = rng_();
  const char* call = kCallsigns[static_cast<size_t>(r % kCallsigns.size())];
  int tg = kTalkgroups[(r >> 8) % kTalkgroups.size()];
  int slot = 1 + static_cast<int>((r >> 16) & 1);
  int tenths = 5 + static_cast<int>((r >> 20) % 300);
  return reportTime(unixTime) + " " + call + " TG " + std::to_string(tg) + " ts" +
         std::to_string(slot) + " " + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + "s #" + std::to_string(seq);
}

void NetwatchFeed::materialize(uint64_t upTo, int64_t nowUnix) {
  if (upTo <= generated_) return;
  uint64_t batch = upTo - generated_;
  // Lines that scrolled out before anyone could see them are never built.
  if (batch > capacity()) {
    // Skipped lines still use up sequence numbers: with capacity 200 and a jump from 0 to 1000,
    // the first line built is number 801.
    generated_ = upTo - capacity();
    batch = capacity();
  }
  for (uint64_t k = 0; k < batch; ++k) {
    uint64_t seq = generated_ + 1;
    // Spread a batch back in time at the configured pace; never go backwards.
    double back = shape_.linesPerSecond > 0
                      ? static_cast<double>(batch - 1 - k) / shape_.linesPerSecond
                      : 0.0;
    // Five lines at 2 per second are dated 2, 1, 1, 0 and 0 seconds back.
    int64_t when = std::max(lastLineUnix_, nowUnix - static_cast<int64_t>(back));
    lastLineUnix_ = when;
    Line line;
    bool repeat = !lines_.empty() && static_cast<int>(rng_() % 100) < shape_.repeatPercent;
    if (repeat) {
      size_t span = std::min<size_t>(lines_.size(), 40);
      // A repeat copies the old time stamp and number too, from among the newest 40 lines.
      line.text = lines_[lines_.size() - 1 - static_cast<size_t>(rng_() % span)].text;
    } else {
      line.text = freshLine(seq, when);
    }
    line.crlf = static_cast<int>(rng_() % 100) < shape_.crlfPercent;
    lines_.push_back(std::move(line));
    while (lines_.size() > capacity()) lines_.pop_front();
    ++generated_;
  }
}

std::string NetwatchFeed::report(double now, int64_t nowUnix) {
  materialize(published(now), nowUnix);
  size_t keep = std::min(lines_.size(), static_cast<size_t>(std::max(shape_.reportLines, 0)));
  std::string body;
  for (size_t i = lines_.size() - keep; i < lines_.size(); ++i) {
    body += lines_[i].text;
    body += lines_[i].crlf ? "\r\n" : "\n";
  }
  return body;
}

}  // namespace quorvel::devpeer
