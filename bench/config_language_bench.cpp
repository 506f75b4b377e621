// Compiling configuration texts: the embedded default and a 31 KB text built
// from it (the size of a complete default configuration).
#include <string>

#include <benchmark/benchmark.h>

#include "corvane_core/config/default_config.h"
#include "corvane_core/config_language/config_language.h"

namespace {

using corvane::core::CompiledConfig;

// The default text repeated inside numbered blocks up to 31,373 bytes.
std::string representative_text() {
  const std::string_view base = corvane::core::default_config_text();
  std::string text;
  for (int copy = 0; text.size() < 31373; ++copy) {
    text += "copy_" + std::to_string(copy) + " {\n";
    text += base;
    text += "\n}\n";
  }
  return text;
}

void compile_text(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto compiled = CompiledConfig::compile(text, ".", {.warn_unused = false});
    if (!compiled) {
      state.SkipWithError(compiled.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(compiled);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_ConfigCompileDefault(benchmark::State& state) {
  compile_text(state, std::string(corvane::core::default_config_text()));
}
BENCHMARK(BM_ConfigCompileDefault)->Unit(benchmark::kMicrosecond);

void BM_ConfigCompile31KB(benchmark::State& state) { compile_text(state, representative_text()); }
BENCHMARK(BM_ConfigCompile31KB)->Unit(benchmark::kMicrosecond);

}  // namespace
