// Copyright the qxr authors.
// Speed of configuration text parsing for 10 to 10000 entries, against a plain
// split of the same text into lines timed in the same iterations; the counter
// "parse_per_split" is the ratio of the two times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "qxr/agt_cfg/config.h"

namespace {

// A text of `entries` entries laid out as the agents write it: a few
// instances, sections of ten entries, comments, some quoted values.
std::string MakeText(int entries) {
  std::string text = "# generated\n";
  for (int i = 0; i < entries; ++i) {
    if (i % 1000 == 0) text += "[instance inst" + std::to_string(i / 1000) + "]\n";
    if (i % 10 == 0) {
      text += i % 20 == 0 ? "[basic]\n" : "[advanced]\n";
      text += "; section " + std::to_string(i / 10) + "\n";
    }
    const std::string n = std::to_string(i);
    if (i % 5 == 0) {
      text += "NAME_" + n + " = \"  quoted \\\"value\\\" " + n + "\\n\"\n";
    } else {
      text += "KEY_" + n + " = value " + n + "\n";
    }
  }
  return text;
}

// The baseline: cut the text into lines and count them.
std::size_t SplitLines(std::string_view text) {
  std::size_t lines = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    benchmark::DoNotOptimize(line);
    ++lines;
    pos = end + 1;
  }
  return lines;
}

void BM_LineSplit(benchmark::State& state) {
  const std::string text = MakeText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t lines = SplitLines(text);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_ParseConfig(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string text = MakeText(static_cast<int>(state.range(0)));
  const QXR::String input(text.data(), text.size());
  double parse_seconds = 0;
  double split_seconds = 0;
  for (auto _ : state) {
    // Both are timed in every iteration so that the ratio compares runs made
    // under the same conditions.
    const Clock::time_point t0 = Clock::now();
    std::size_t lines = SplitLines(text);
    benchmark::DoNotOptimize(lines);
    const Clock::time_point t1 = Clock::now();
    QXR::AgentConfig config;
    bool ok = QXR::ConfigParser::parseConfigFromStream(input, &config);
    benchmark::DoNotOptimize(ok);
    const Clock::time_point t2 = Clock::now();
    if (!ok) state.SkipWithError("configuration text did not parse");
    const double parse = std::chrono::duration<double>(t2 - t1).count();
    split_seconds += std::chrono::duration<double>(t1 - t0).count();
    parse_seconds += parse;
    state.SetIterationTime(parse);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["entries"] = static_cast<double>(state.range(0));
  state.counters["parse_per_split"] = split_seconds > 0 ? parse_seconds / split_seconds : 0;
}

BENCHMARK(BM_LineSplit)->RangeMultiplier(10)->Range(10, 10000);
BENCHMARK(BM_ParseConfig)->RangeMultiplier(10)->Range(10, 10000)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
