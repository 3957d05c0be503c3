// Micro-benchmarks of the JSON writer: a realistic stored document and a
// string heavy with characters that need escaping.
#include "internal/json/writer.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

namespace {

// The document mixes markup characters, an ampersand, a URL, a nested object and an array of
// integers and a fraction, so one writeValue call goes through objects, arrays, strings and
// numbers.
const char* kDocument = R"({
  "id": "m-1842", "workspace_id": "w-7", "channel_id": "c-19", "user_id": "u-3",
  "content": "Deploy <b>finished</b> & all checks green; see https://ci.example/run/1842",
  "created_at": "2026-12-15T10:11:12Z", "score": 12.734, "reactions": [1, 2, 3, 4.5],
  "_highlights": {"content": ["Deploy <em>finished</em> & all checks green"]}
})";

void BM_WriteDocument(benchmark::State& state) {
  // Parsed once, outside the timed loop, so only writing is measured.
  auto doc = boost::json::parse(kDocument);
  std::string out;
  for (auto _ : state) {
    // clear keeps the buffer, so iterations after the first time the writing rather than the
    // string's growth.
    out.clear();
    search::json::writeValue(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteDocument);

void BM_WriteEscapedString(benchmark::State& state) {
  std::string text;
  // Each piece is 33 bytes, counting the two-byte UTF-8 é, so the text is 3300 bytes.
  for (int i = 0; i < 100; ++i) text += "plain words <em>hit</em> & caf\xc3\xa9 ";
  std::string out;
  for (auto _ : state) {
    out.clear();
    search::json::writeString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // The bytes reported are input bytes, 3300 per iteration, not the longer escaped output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteEscapedString);

void BM_WriteDouble(benchmark::State& state) {
  std::string out;
  double v = 0.1;
  for (auto _ : state) {
    out.clear();
    search::json::writeDouble(out, v);
    // The value changes each iteration (0.1, 1.47, 2.84, ...), so each call formats a different
    // number.
    v += 1.37;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteDouble);

}  // namespace
