// The last-heard path on a 5000-line report: splitting, de-duplication against a
// full state, and the payload from rows to signed wire body; plus the floor work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_inputs.hpp"
#include "collect/lastheard.hpp"
#include "common/memory.hpp"
#include "common/version.hpp"
#include "cycle_limit.hpp"
#include "service/webhook.hpp"

namespace quorvel::bench {
namespace {

// The allocator as the daemon's main() sets it up, before any benchmark runs.
const bool kDaemonAllocator = (keepCycleMemory(), true);

const std::string& report() {
  static const std::string text = makeReport(kReportLines);
  return text;
}

const std::vector<std::string>& reportLines() {
  static const std::vector<std::string> lines = splitNonEmptyLines(report());
  return lines;
}

// 5000 digests of other lines: what the state holds before a report of new lines.
const State& fullStateOfOtherLines() {
  static const State state = stateOf(makeReport(kReportLines, 1000000));
  return state;
}

LastheardPayload buildPayload(const std::vector<std::string>& lines) {
  LastheardPayload payload;
  payload.Rows.reserve(lines.size());
  for (const auto& line : lines) payload.Rows.push_back(rawLastheardRow(line));
  payload.Metadata = {{"collector_version", std::string(collectorVersion)},
                      {"device_id", "bench-device-1"}};
  return payload;
}

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

void BM_SplitReport(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(splitNonEmptyLines(report()));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(report().size()));
}
BENCHMARK(BM_SplitReport)->Name("split_report_5000")->Unit(benchmark::kMicrosecond);

// The idle case: every line of the report was taken before.
void BM_DedupeReportAllSeen(benchmark::State& st) {
  State state = stateOf(report());
  for (auto _ : st) benchmark::DoNotOptimize(dedupeLines(state, reportLines()));
  if (state.Hashes.size() != kReportLines) st.SkipWithError("state changed");
}
BENCHMARK(BM_DedupeReportAllSeen)
    ->Name("dedupe_5000_seen_vs_full_state")
    ->Unit(benchmark::kMicrosecond);

// 5000 new lines against a full state of 5000 other digests.
void BM_DedupeReportAllNew(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    State state = fullStateOfOtherLines();
    st.ResumeTiming();
    auto fresh = dedupeLines(state, reportLines());
    if (fresh.size() != kReportLines) st.SkipWithError("lines not new");
    benchmark::DoNotOptimize(fresh);
  }
}
BENCHMARK(BM_DedupeReportAllNew)
    ->Name("dedupe_5000_new_vs_full_state")
    ->Unit(benchmark::kMicrosecond);

// A crafted progress file: 80000 entries of digest length that share their first 16
// characters, then a 5000-line report of new lines. Linear in the entries when the
// whole entry is hashed.
const State& collidingState() {
  static const State state = [] {
    State s;
    s.HashesPresent = true;
    char tail[49];
    for (size_t i = 0; i < 80000; ++i) {
      std::snprintf(tail, sizeof tail, "%048zx", i);
      s.Hashes.push_back(std::string(16, '0') + tail);
    }
    return s;
  }();
  return state;
}

void BM_DedupeAgainstCollidingEntries(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    State state = collidingState();
    st.ResumeTiming();
    auto fresh = dedupeLines(state, reportLines());
    if (fresh.size() != kReportLines) st.SkipWithError("lines not new");
    benchmark::DoNotOptimize(fresh);
  }
}
BENCHMARK(BM_DedupeAgainstCollidingEntries)
    ->Name("dedupe_5000_vs_80000_colliding_entries")
    ->Unit(benchmark::kMicrosecond);

// What the idle cycle writes every poll.
void BM_StateFileText(benchmark::State& st) {
  const State state = stateOf(report());
  for (auto _ : st) benchmark::DoNotOptimize(stateFileText(state));
}
BENCHMARK(BM_StateFileText)->Name("state_file_text_5000")->Unit(benchmark::kMicrosecond);

void BM_PayloadBuild(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(buildPayload(reportLines()));
}
BENCHMARK(BM_PayloadBuild)->Name("payload_5000_build")->Unit(benchmark::kMicrosecond);

void BM_PayloadSerialise(benchmark::State& st) {
  const LastheardPayload payload = buildPayload(reportLines());
  for (auto _ : st) benchmark::DoNotOptimize(payload.toJSON());
}
BENCHMARK(BM_PayloadSerialise)->Name("payload_5000_serialise")->Unit(benchmark::kMicrosecond);

void BM_PayloadCompress(benchmark::State& st) {
  const std::string json = *buildPayload(reportLines()).toJSON();
  for (auto _ : st) benchmark::DoNotOptimize(gzipBody(json));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(json.size()));
}
BENCHMARK(BM_PayloadCompress)->Name("payload_5000_compress")->Unit(benchmark::kMicrosecond);

void BM_PayloadSign(benchmark::State& st) {
  const std::string wire = *gzipBody(*buildPayload(reportLines()).toJSON());
  for (auto _ : st) benchmark::DoNotOptimize(signPayload(kSecret, wire));
}
BENCHMARK(BM_PayloadSign)->Name("payload_5000_sign")->Unit(benchmark::kMicrosecond);

// Rows to signed wire body, as the cycle does it.
void BM_PayloadAll(benchmark::State& st) {
  for (auto _ : st) {
    LastheardPayload payload = buildPayload(reportLines());
    auto wire = gzipBody(*payload.toJSON());
    benchmark::DoNotOptimize(signPayload(kSecret, *wire));
  }
}
BENCHMARK(BM_PayloadAll)
    ->Name("payload_5000_build_serialise_compress_sign")
    ->Unit(benchmark::kMicrosecond);

void BM_CycleLimit(benchmark::State& st) {
  CycleLimit limit;
  for (auto _ : st) benchmark::DoNotOptimize(limit.run(report()));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(report().size()));
}
BENCHMARK(BM_CycleLimit)->Name("cycle_limit_5000")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel::bench
