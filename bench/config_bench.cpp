// Loading the example configuration that ships with the package.
#include <benchmark/benchmark.h>

#include "settings/config.hpp"

namespace quorvel::bench {
namespace {

void BM_LoadExampleConfig(benchmark::State& st) {
  const std::string path = QUORVEL_SOURCE_DIR "/packaging/quorvel-cbridge.ini.example";
  if (!loadConfig(path)) {
    st.SkipWithError("example configuration does not load");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(loadConfig(path));
}
BENCHMARK(BM_LoadExampleConfig)->Name("load_example_config")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvel::bench
