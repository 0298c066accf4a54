// The bridge's netwatch report: an opaque plain-text list of last-heard records that
// gains lines over time and keeps only the newest ones. Not thread-safe; the bridge
// guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>

namespace quorvel::devpeer {

struct FeedShape {
  double linesPerSecond = 1;
  int reportLines = 200;
  int initialLines = 5;
  int repeatPercent = 0;  // share of new lines copying an earlier line verbatim
  int crlfPercent = 20;   // share of lines ending with CR LF
  uint64_t seed = 1;
};

class NetwatchFeed {
 public:
  // `now` is a monotonic time in seconds; `nowUnix` the wall clock at that moment.
  NetwatchFeed(FeedShape shape, double now, int64_t nowUnix);

  // Number of lines published up to `now` (never decreases).
  uint64_t published(double now) const;

  // The report body at `now`: the newest `reportLines` lines with their endings.
  std::string report(double now, int64_t nowUnix);

  void addLines(uint64_t n) { extra_ += n; }
  void setLinesPerSecond(double linesPerSecond, double now);
  void setRepeatPercent(int percent) { shape_.repeatPercent = percent; }
  void setCrlfPercent(int percent) { shape_.crlfPercent = percent; }
  const FeedShape& shape() const { return shape_; }

 private:
  struct Line {
    std::string text;
    bool crlf;
  };

  void materialize(uint64_t upTo, int64_t nowUnix);
  std::string freshLine(uint64_t seq, int64_t unixTime);
  size_t capacity() const;

  FeedShape shape_;
  std::mt19937_64 rng_;
  double anchorTime_;
  uint64_t anchorCount_;
  uint64_t extra_ = 0;
  uint64_t generated_ = 0;  // lines materialized so far (including skipped ones)
  int64_t lastLineUnix_ = 0;
  std::deque<Line> lines_;  // the newest materialized lines
};

}  // namespace quorvel::devpeer
