// The strict JSON reader on replies that repeat keys: its cost grows with
// the reply, not with the square of its duplicated keys.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "apis/json_reader.hpp"

namespace {

// One object of `keys` distinct keys, each given twice.
std::string duplicated_keys(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += fmt::format(R"("k{0}":1,"k{0}":2,)", i);
  text += R"("end":true})";
  return text;
}

void BM_ParseDuplicatedKeys(benchmark::State& state) {
  const std::string text = duplicated_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = palvren::apis::parse_json_document(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDuplicatedKeys)->Arg(1000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
