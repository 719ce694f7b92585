// Splitting of a 131,072-character text (the default input limit) into model-sized pieces.
#include <benchmark/benchmark.h>

#include <string>

#include "translation/longtext.h"

namespace {

// Times SplitText on a fixed mix of English, Russian and Japanese, at two piece limits. The sample
// is built once per call, outside the timed loop, and throughput is reported in bytes, not
// characters.
std::string SampleText(size_t characters) {
  static const char* const kParagraph =
      "The quick brown fox jumps over the lazy dog. Съешь же ещё этих мягких французских булок! "
      "吾輩は猫である。名前はまだ無い。\nSecond line of the paragraph, with a comma; and more "
      "words\n\n";
  std::string text;
  while (text.size() < characters * 2) {
    text += kParagraph;
  }
  // Cut at a character count, not at a byte count.
  size_t count = 0;
  size_t i = 0;
  while (i < text.size() && count < characters) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of a UTF-8 sequence: 0x41 is 1 byte, 0xD0 starts 2, 0xE5
    // starts 3. Stepping this way keeps the cut between characters.
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++count;
  }
  text.resize(i);
  return text;
}

void BM_SplitText(benchmark::State& state) {
  const std::string text = SampleText(131072);
  const auto limit = static_cast<int64_t>(state.range(0));
  for (auto _ : state) {
    auto pieces = quorvanta::translation::SplitText(text, limit);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitText)->Arg(2687)->Arg(256);

}  // namespace
