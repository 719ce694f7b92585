// Language identification of short selections and of long texts.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "language/language.h"
#include "language/statistical.h"

namespace quorvanta::language {
namespace {

const LanguageIdentifier& Identifier() {
  static const LanguageIdentifier identifier = [] {
    auto classifier = NewStatisticalClassifier();
    return NewLanguageIdentifier(
        classifier.ok() ? std::make_shared<StatisticalClassifier>(std::move(classifier).value())
                        : nullptr);
  }();
  return identifier;
}

std::string Repeat(std::string_view sentence, size_t bytes) {
  std::string text;
  while (text.size() < bytes) {
    text += sentence;
    text += ' ';
  }
  return text;
}

void BM_DetectShort(benchmark::State& state) {
  const std::string text = "Bitte warten Sie einen Moment";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Identifier().Detect(text));
  }
}
BENCHMARK(BM_DetectShort);

void BM_DetectShortByScript(benchmark::State& state) {
  const std::string text = "少々お待ちください";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Identifier().Detect(text));
  }
}
BENCHMARK(BM_DetectShortByScript);

void BM_DetectLong(benchmark::State& state) {
  const std::string text = Repeat(
      "Вчера вечером мы долго гуляли по набережной, разговаривали о работе и планах на лето.",
      static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Identifier().Detect(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DetectLong)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_FallbackSourceLanguage(benchmark::State& state) {
  const std::string text = Repeat("¿Dónde está la farmacia más cercana?", 4 << 10);
  for (auto _ : state) {
    benchmark::DoNotOptimize(FallbackSourceLanguage(text));
  }
}
BENCHMARK(BM_FallbackSourceLanguage);

}  // namespace
}  // namespace quorvanta::language
