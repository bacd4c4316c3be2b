// Base64 decoding throughput (bytes of text per second) of a signature-sized
// text and of a 1 MB text, both in the 76-column lines that signing tools write.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "verify/base64.h"

namespace {

std::string Base64Lines(size_t textBytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(12345);
  std::string text;
  text.reserve(textBytes + 2);
  size_t column = 0;
  while (text.size() < textBytes) {
    if (column == 76) {
      text += "\r\n";
      column = 0;
      continue;
    }
    text += kAlphabet[rng() % 64];
    ++column;
  }
  text.resize(textBytes);
  return text;
}

void BM_DecodeBase64Text(benchmark::State& state) {
  const std::string text = Base64Lines(static_cast<size_t>(state.range(0)));
  size_t decoded = 0;
  for (auto _ : state) {
    auto bytes = quelor::verify::DecodeBase64Text(text);
    decoded = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["decoded_bytes"] = static_cast<double>(decoded);
}

BENCHMARK(BM_DecodeBase64Text)->Arg(4096)->Arg(1 << 20);

}  // namespace
