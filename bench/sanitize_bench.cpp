// The sanitiser over a 1 MiB RNCP INI configuration.
#include <benchmark/benchmark.h>

#include "bench_inputs.hpp"
#include "collect/sanitize.hpp"

namespace quorvel::bench {
namespace {

void BM_SanitizeRNCPINI1MiB(benchmark::State& st) {
  const std::string ini = makeRNCPINI(1 << 20);
  for (auto _ : st) benchmark::DoNotOptimize(sanitizeRNCPINI(ini));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(ini.size()));
}
BENCHMARK(BM_SanitizeRNCPINI1MiB)->Name("sanitize_1mib")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel::bench
