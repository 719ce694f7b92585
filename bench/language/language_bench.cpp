// Language identification: accuracy on the evaluation set (test half), the word weight and the
// margin that the calibration half supports, and speed on short and long texts.
//
// The evaluation set (src/language/testdata/evaluation.tsv) holds real interface texts from
// Debian's translation catalogues, written by scripts/language/make_evaluation_set.py.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "language/language.h"
#include "language/script.h"
#include "language/statistical.h"

namespace quorvanta::language {
namespace {

const StatisticalClassifier& Classifier() {
  static const StatisticalClassifier classifier = [] {
    auto made = NewStatisticalClassifier();
    return made.ok() ? std::move(made).value() : StatisticalClassifier();
  }();
  return classifier;
}

const LanguageIdentifier& Identifier() {
  static const LanguageIdentifier identifier(std::make_shared<StatisticalClassifier>(Classifier()));
  return identifier;
}

struct Labelled {
  std::string code;
  std::string text;
  bool short_text = false;  // under 20 letters
};

// One half of the evaluation set ("calibration" or "test").
const std::vector<Labelled>& Half(const std::string& half) {
  static std::map<std::string, std::vector<Labelled>> halves = [] {
    std::map<std::string, std::vector<Labelled>> out;
    std::ifstream in(std::string(QV_LANGUAGE_TESTDATA) + "/evaluation.tsv");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') {
        continue;
      }
      const size_t a = line.find('\t');
      const size_t b = line.find('\t', a + 1);
      const size_t c = line.find('\t', b + 1);
      if (c == std::string::npos) {
        continue;
      }
      Labelled t{line.substr(a + 1, b - a - 1), line.substr(c + 1)};
      t.short_text = CountScripts(t.text).letters < minimumUnreliableCandidateLetters;
      out[line.substr(0, a)].push_back(std::move(t));
    }
    return out;
  }();
  return halves[half];
}

// Accuracy of the whole identification (script rules and classifier) on the test half.
void BM_TestHalf(benchmark::State& state) {
  const std::vector<Labelled>& texts = Half("test");
  std::vector<Detection> detections(texts.size());
  for (auto _ : state) {
    for (size_t i = 0; i < texts.size(); ++i) {
      detections[i] = Identifier().Detect(texts[i].text);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texts.size()));

  std::map<std::string, std::pair<int, int>> per_language;  // right, all
  int right = 0;
  int short_right = 0;
  int short_all = 0;
  int reliable = 0;
  int reliable_right = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const bool ok = detections[i].Language == texts[i].code;
    right += ok ? 1 : 0;
    per_language[texts[i].code].first += ok ? 1 : 0;
    ++per_language[texts[i].code].second;
    if (texts[i].short_text) {
      ++short_all;
      short_right += ok ? 1 : 0;
    }
    if (detections[i].Reliable) {
      ++reliable;
      reliable_right += ok ? 1 : 0;
    }
  }
  const auto share = [](int part, int all) { return all == 0 ? 0.0 : double(part) / all; };
  state.counters["texts"] = static_cast<double>(texts.size());
  state.counters["accuracy"] = share(right, static_cast<int>(texts.size()));
  state.counters["accuracy_under_20"] = share(short_right, short_all);
  state.counters["reliable_share"] = share(reliable, static_cast<int>(texts.size()));
  state.counters["reliable_precision"] = share(reliable_right, reliable);
  for (const auto& [code, counts] : per_language) {
    state.counters["acc_" + code] = share(counts.first, counts.second);
  }
}
BENCHMARK(BM_TestHalf)->Unit(benchmark::kMillisecond);

// The lower end of the one-sided 95 % Wilson interval of a share of right answers.
double WilsonLowerBound(int right, int all) {
  if (all == 0) {
    return 0;
  }
  const double z = 1.645;
  const double n = all;
  const double p = right / n;
  const double centre = p + z * z / (2 * n);
  const double spread = z * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n));
  return (centre - spread) / (1 + z * z / n);
}

// The calibration: the smallest margin above which the classifier's answers on the
// calibration half are right at least 99 % of the time with 95 % certainty
// ("supported_margin", the value of kReliableMargin), and what kReliableMargin gives there.
// Texts that the script rules decide and texts mostly in Han are left out: the first are
// always reliable, the second never.
void BM_Calibration(benchmark::State& state) {
  struct Answer {
    double margin;
    bool right;
  };
  std::vector<Answer> answers;
  for (auto _ : state) {
    answers.clear();
    for (const Labelled& t : Half("calibration")) {
      if (!deterministicScriptLanguage(t.text).empty()) {
        continue;
      }
      const Identification id = Classifier().Identify(base::TrimSpace(t.text));
      if (!id.Language.empty() && !id.HanDominant) {
        answers.push_back({id.Margin, id.Language == t.code});
      }
    }
  }
  std::sort(answers.begin(), answers.end(),
            [](const Answer& a, const Answer& b) { return a.margin > b.margin; });
  const auto above = [&](double threshold) {
    int all = 0;
    int right = 0;
    for (const Answer& a : answers) {
      if (a.margin <= threshold) {
        break;
      }
      ++all;
      right += a.right ? 1 : 0;
    }
    return std::pair{right, all};
  };
  double supported = -1;
  for (double threshold = 0; threshold <= 2000; threshold += 1) {
    const auto [right, all] = above(threshold);
    if (WilsonLowerBound(right, all) >= 0.99) {
      supported = threshold;
      break;
    }
  }
  const auto [right, all] = above(kReliableMargin);
  state.counters["answers"] = static_cast<double>(answers.size());
  state.counters["supported_margin"] = supported;
  state.counters["reliable_share"] = answers.empty() ? 0 : double(all) / answers.size();
  state.counters["reliable_precision"] = all == 0 ? 0 : double(right) / all;
}
BENCHMARK(BM_Calibration)->Unit(benchmark::kMillisecond)->Iterations(1);

// The word weight: the one of a range of weights whose classifier names the right language
// most often on the calibration half ("best_word_weight", the value of kWordWeight; the
// smallest of equals), with the accuracy of each ("acc_w<weight>").
void BM_WordWeight(benchmark::State& state) {
  const double weights[] = {0, 10, 20, 30, 50, 70, 100, 150, 200, 300, 500};
  std::map<double, double> accuracy;
  for (auto _ : state) {
    for (const double weight : weights) {
      auto made =
          NewStatisticalClassifierFrom(NgramDatabase::Embedded(), WordModel::Embedded(), weight);
      if (!made.ok()) {
        state.SkipWithError(made.error().Message().c_str());
        return;
      }
      const LanguageIdentifier identifier(
          std::make_shared<StatisticalClassifier>(std::move(made).value()));
      int right = 0;
      for (const Labelled& t : Half("calibration")) {
        right += identifier.Detect(t.text).Language == t.code ? 1 : 0;
      }
      accuracy[weight] = double(right) / static_cast<double>(Half("calibration").size());
    }
  }
  double best = weights[0];
  for (const auto& [weight, share] : accuracy) {
    state.counters[fmt::format("acc_w{}", weight)] = share;
    if (share > accuracy[best]) {
      best = weight;
    }
  }
  state.counters["best_word_weight"] = best;
}
BENCHMARK(BM_WordWeight)->Unit(benchmark::kMillisecond)->Iterations(1);

std::string Repeat(std::string_view sentence, size_t characters) {
  std::string text;
  for (size_t runes = 0; runes < characters; runes += base::RuneCount(sentence) + 1) {
    text += sentence;
    text += ' ';
  }
  size_t end = 0;
  for (size_t n = 0; n < characters; ++n) {
    size_t size = 0;
    base::DecodeRune(text, end, &size);
    end += size;
  }
  return text.substr(0, end);
}

void BM_DetectShort(benchmark::State& state) {
  const std::string text = "Bitte warten Sie einen Moment";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Identifier().Detect(text));
  }
}
BENCHMARK(BM_DetectShort);

// One text of state.range(0) characters.
void BM_DetectLong(benchmark::State& state) {
  const std::string text = Repeat(
      "Вчера вечером мы долго гуляли по набережной, разговаривали о работе и планах на лето.",
      static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Identifier().Detect(text));
  }
}
BENCHMARK(BM_DetectLong)->Arg(4096)->Arg(131072)->Unit(benchmark::kMillisecond);

void BM_FallbackSourceLanguage(benchmark::State& state) {
  const std::string text = Repeat("¿Dónde está la farmacia más cercana?", 4096);
  for (auto _ : state) {
    benchmark::DoNotOptimize(FallbackSourceLanguage(text));
  }
}
BENCHMARK(BM_FallbackSourceLanguage);

}  // namespace
}  // namespace quorvanta::language
