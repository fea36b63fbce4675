// KQString: construction plus the UTF-16 form for three kinds of text, and
// long runs of appends, which must stay linear in their count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "runtime/base/KQString.h"

namespace {

enum Kind { kAscii, kMixed, kCjk };

// About `bytes` bytes of UTF-8 text of the given kind, cut at a code point.
std::string MakeText(Kind kind, size_t bytes) {
  static const char* const kMixedPieces[] = {"Report ", "caf\xC3\xA9 ", "\xE6\x96\x87\xE6\x9B\xB8 ",
                                             "\xF0\x9F\x93\x8E ", "na\xC3\xAFve-2024 "};
  std::string text;
  size_t i = 0;
  while (true) {
    const char* piece = kind == kAscii ? "attachment_name-01 " : kind == kCjk ? "\xE6\x96\x87" : kMixedPieces[i++ % 5];
    const size_t n = std::char_traits<char>::length(piece);
    // A piece goes in whole or not at all, so no multi-byte sequence is split; dots then fill the
    // rest to exactly `bytes`. For 64 bytes, kCjk takes 21 pieces (63 bytes) and one dot, kMixed
    // nine pieces (62 bytes) and two dots.
    if (text.size() + n > bytes) break;
    text.append(piece, n);
  }
  while (text.size() < bytes) text.push_back('.');
  return text;
}

void BM_ConstructGetWide(benchmark::State& state, Kind kind) {
  const std::string text = MakeText(kind, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A new object each pass, so nothing an earlier getWide may have left in it can shorten this
    // one.
    KQString s(text.c_str(), static_cast<int64_t>(text.size()));
    benchmark::DoNotOptimize(s.getWide());
  }
  // Counts the UTF-8 input, not the UTF-16 result, so the rates of the three kinds compare per
  // input byte.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_ConstructGetWide, ascii, kAscii)->Arg(64)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK_CAPTURE(BM_ConstructGetWide, mixed, kMixed)->Arg(64)->Arg(4 << 10)->Arg(64 << 10);
BENCHMARK_CAPTURE(BM_ConstructGetWide, cjk, kCjk)->Arg(64)->Arg(4 << 10)->Arg(64 << 10);

void BM_AppendWideChar(benchmark::State& state) {
  for (auto _ : state) {
    KQString s;
    for (int64_t i = 0; i < state.range(0); ++i) s.appendWideChar(u'x');
    benchmark::DoNotOptimize(s.rawData());
  }
  state.SetComplexityN(state.range(0));
}
// Runs at 1000, 10000, 100000 and 1000000 appends; the linear fit over them is reported, but a
// poor fit does not fail the run.
BENCHMARK(BM_AppendWideChar)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN);

void BM_AppendNarrow(benchmark::State& state) {
  for (auto _ : state) {
    KQString s;
    for (int64_t i = 0; i < state.range(0); ++i) s.appendNarrow("ab", 2);
    benchmark::DoNotOptimize(s.rawData());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AppendNarrow)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN);

void BM_AppendKQString(benchmark::State& state) {
  // Built once outside the loop: two UTF-16 units, one of them non-ASCII, so the largest run ends
  // at 2000000 units.
  const KQString piece(u"\u6587x");
  for (auto _ : state) {
    KQString s;
    for (int64_t i = 0; i < state.range(0); ++i) s.append(piece);
    benchmark::DoNotOptimize(s.rawData());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AppendKQString)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
