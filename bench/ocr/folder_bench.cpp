// Recognition of a folder of real pictures with ground truth: NAME.png (or .jpg) beside NAME.txt,
// the lines the picture shows; the name begins with its kind and language ("page-zh-1.png"), and
// the language is the recognition source. scripts/ocr/make_bench_pictures.py makes such a folder.
//
//   QV_OCR_BENCH_PICTURES=DIR ocr_folder_bench --benchmark_filter=threads:2
//
// One benchmark per thread count (1, 2, 4 and every CPU this process may use); run each in its
// own process for its peak memory. Counters: the whole set's time and each kind's, the time of
// each stage (decode, detect, recognise, merge, paragraphs; detection and recognition overlap,
// each counted from its start to its end, and read_s is the two together), the processor time
// of the whole set (cpu_s, every thread's user and system time) and of the first three stages,
// CPU use (100 = one core busy), the process's peak resident memory, and the character error rate of the recognised
// texts (words in reading order against the ground truth lines, white space runs counted as one
// space), and the same without any white space; the English words read (runs of text between
// spaces that hold a Latin letter) and those of 14 letters or more, most of them words run
// together; and the median box height and the share of spaces of the regions of the full and
// the tile passes.
// BM_ReadTogetherAgainstAlone counts the regions of every pass whose text, family or confidence
// differ between the engine's reading (the page's passes and regions read side by side) and each
// region read alone, and the regions that differ between the page's passes run side by side and
// one after another.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "imaging/codec.h"
#include "ocr/engine.h"
#include "ocr/pipeline.h"
#include "ocr/recognize.h"

namespace quorvanta::ocr {
namespace {
namespace fs = std::filesystem;
using steadyClock = std::chrono::steady_clock;

struct picture {
  std::string Name;
  std::string Kind;      // "page", "crop", ...
  std::string Language;  // the recognition source
  translation::ValidatedImage Image;
  std::u32string Truth;
};

std::u32string normalized(const std::string& text) {
  std::u32string out;
  bool space = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    char32_t rune = base::DecodeRune(text, pos, &size);
    pos += size;
    if (rune == U' ' || rune == U'\n' || rune == U'\t' || rune == U'\r') {
      space = !out.empty();
      continue;
    }
    if (space) {
      out += U' ';
      space = false;
    }
    out += rune;
  }
  return out;
}

std::u32string withoutSpaces(const std::u32string& text) {
  std::u32string out;
  for (char32_t rune : text) {
    if (rune != U' ') {
      out += rune;
    }
  }
  return out;
}

// The words of a text (runs between white space) that hold a Latin letter, and those of them
// with 14 letters or more.
std::pair<size_t, size_t> englishWords(const std::u32string& text) {
  size_t words = 0;
  size_t long_words = 0;
  size_t letters = 0;
  auto end = [&] {
    words += letters > 0 ? 1 : 0;
    long_words += letters >= 14 ? 1 : 0;
    letters = 0;
  };
  for (char32_t rune : text) {
    if (rune == U' ') {
      end();
    } else if ((rune >= U'a' && rune <= U'z') || (rune >= U'A' && rune <= U'Z')) {
      ++letters;
    }
  }
  end();
  return {words, long_words};
}

size_t editDistance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<picture> loadPictures(const std::string& folder) {
  std::vector<picture> pictures;
  std::vector<fs::path> paths;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    std::string ext = entry.path().extension().string();
    if (ext == ".png" || ext == ".jpg" || ext == ".jpeg") {
      paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    fs::path truth = fs::path(path).replace_extension(".txt");
    if (!fs::exists(truth)) {
      continue;
    }
    picture p;
    p.Name = path.stem().string();
    size_t kind_end = p.Name.find('-');
    p.Kind = p.Name.substr(0, kind_end);
    p.Language = kind_end == std::string::npos
                     ? "en"
                     : p.Name.substr(kind_end + 1, p.Name.find('-', kind_end + 1) - kind_end - 1);
    std::string data = readFile(path);
    p.Image.Data.assign(data.begin(), data.end());
    base::Result<imaging::RGBAImage> decoded = imaging::Decode(p.Image.Data);
    if (!decoded.ok()) {
      continue;
    }
    p.Image.Width = decoded->Width();
    p.Image.Height = decoded->Height();
    p.Image.MediaType = path.extension() == ".png" ? "image/png" : "image/jpeg";
    p.Image.ByteLength = static_cast<int64_t>(data.size());
    p.Truth = normalized(readFile(truth));
    pictures.push_back(std::move(p));
  }
  return pictures;
}

double seconds(steadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The box heights and the share of spaces in the texts of the regions of one kind of pass.
struct passStats {
  std::vector<int64_t> Heights;
  size_t Spaces = 0;
  size_t Characters = 0;

  [[nodiscard]] double MedianHeight() {
    if (Heights.empty()) {
      return 0;
    }
    std::nth_element(Heights.begin(), Heights.begin() + Heights.size() / 2, Heights.end());
    return static_cast<double>(Heights[Heights.size() / 2]);
  }
  [[nodiscard]] double SpacePercent() const {
    return Characters == 0 ? 0 : 100.0 * static_cast<double>(Spaces) / Characters;
  }
};

// The pipeline's stages one after another, each timed, as recognizePage runs them, and what the
// full and the tile passes found.
struct stageTimes {
  double Decode = 0, Read = 0, Detect = 0, Recognize = 0, Merge = 0, Paragraphs = 0;
  double DecodeCPU = 0, DetectCPU = 0, RecognizeCPU = 0;  // processor seconds of every thread
  passStats Full, Tiles;
};

std::vector<OCRWord> recognizeTimed(PaddleEngine& engine, const picture& p, stageTimes& times) {
  const base::Context ctx = base::Context::Background();
  steadyClock::time_point t0 = steadyClock::now();
  double c0 = cpuSeconds();
  imaging::RGBAImage image = *imaging::Decode(p.Image.Data);
  steadyClock::time_point t1 = steadyClock::now();
  double c1 = cpuSeconds();
  int w = p.Image.Width;
  int h = p.Image.Height;
  // Detection and recognition overlap: the regions of a pass are read while the later passes
  // run. Each stage's time runs from its start to its end; the recognition's processor time is
  // that of the threads reading the regions, the detection's the rest of the stages' together.
  paddlePageTimes pageTimes;
  base::Result<paddlePageDetection> detected = engine.readPage(
      ctx, image, defaultPaddleDocumentProfile(), *engine.planFor(p.Language), &pageTimes);
  if (!detected.ok()) {
    fprintf(stderr, "%s: %s\n", p.Name.c_str(), detected.error().Message().c_str());
    std::abort();
  }
  std::vector<paddleRegion> regions = std::move(detected->Regions);
  steadyClock::time_point t3 = steadyClock::now();
  double c3 = cpuSeconds();
  for (const paddleRegion& region : regions) {
    passStats& stats = region.Pass == "full" ? times.Full : times.Tiles;
    stats.Heights.push_back(region.Box.Height);
    for (char c : region.Text) {
      stats.Spaces += c == ' ' ? 1 : 0;
    }
    stats.Characters += region.Text.size();
  }
  OCRDiagnostics diagnostics;
  std::vector<OCRWord> words = paddleWords(regions, diagnostics);
  steadyClock::time_point t4 = steadyClock::now();
  base::Result<OCRPage> page = paddlePage(ctx, words, diagnostics, {w, h, p.Image.MediaType});
  steadyClock::time_point t5 = steadyClock::now();
  times.DecodeCPU += c1 - c0;
  times.DetectCPU += c3 - c1 - pageTimes.RecognizeCPUSeconds;
  times.RecognizeCPU += pageTimes.RecognizeCPUSeconds;
  times.Decode += seconds(t1 - t0);
  times.Read += seconds(t3 - t1);
  times.Detect += seconds(pageTimes.DetectEnd - pageTimes.DetectStart);
  times.Recognize += seconds(pageTimes.RecognizeEnd - pageTimes.RecognizeStart);
  times.Merge += seconds(t4 - t3);
  times.Paragraphs += seconds(t5 - t4);
  return page->Words;
}

void BM_Folder(benchmark::State& state) {
  const char* folder = std::getenv("QV_OCR_BENCH_PICTURES");
  if (folder == nullptr || !fs::is_directory(folder)) {
    state.SkipWithError("set QV_OCR_BENCH_PICTURES to a folder of pictures with ground truth");
    return;
  }
  std::vector<picture> pictures = loadPictures(folder);
  auto created = PaddleEngine::NewPaddleEngine(QV_APP_DIR, std::chrono::seconds(0), nullptr,
                                               static_cast<int>(state.range(0)));
  if (!created.ok() || pictures.empty()) {
    state.SkipWithError(created.ok() ? "no pictures" : created.error().Message().c_str());
    return;
  }
  PaddleEngine& engine = **created;
  // Loads every family the set needs before the clock runs.
  for (const picture& p : pictures) {
    (void)engine.recognizer(engine.planFor(p.Language)->Names.front());
  }
  // QV_OCR_BENCH_TEXTS names a folder that receives each picture's reading, NAME.read.txt (its
  // words in reading order, one line each), to compare two builds' readings word by word.
  const char* texts = std::getenv("QV_OCR_BENCH_TEXTS");
  for (auto _ : state) {
    stageTimes stages;
    std::map<std::string, double> perKind;
    std::map<std::string, std::pair<size_t, size_t>> errors;    // language: (edits, characters)
    std::map<std::string, std::pair<size_t, size_t>> squeezed;  // the same without white space
    size_t englishRead = 0;
    size_t englishLong = 0;
    double cpu = cpuSeconds();
    steadyClock::time_point start = steadyClock::now();
    for (const picture& p : pictures) {
      steadyClock::time_point begin = steadyClock::now();
      std::vector<OCRWord> words = recognizeTimed(engine, p, stages);
      perKind[p.Kind] += seconds(steadyClock::now() - begin);
      std::string text;
      for (const OCRWord& word : words) {
        text += word.Text + " ";
      }
      if (texts != nullptr) {
        std::string lines;
        for (const OCRWord& word : words) {
          lines += word.Text + "\n";
        }
        std::ofstream(fs::path(texts) / (p.Name + ".read.txt"), std::ios::binary) << lines;
      }
      const std::u32string read = normalized(text);
      auto& [edits, characters] = errors[p.Language];
      edits += editDistance(read, p.Truth);
      characters += p.Truth.size();
      const std::u32string truth = withoutSpaces(p.Truth);
      auto& [squeezedEdits, squeezedCharacters] = squeezed[p.Language];
      squeezedEdits += editDistance(withoutSpaces(read), truth);
      squeezedCharacters += truth.size();
      if (p.Language == "en") {
        auto [words, long_words] = englishWords(read);
        englishRead += words;
        englishLong += long_words;
      }
    }
    double wall = seconds(steadyClock::now() - start);
    state.counters["total_s"] = wall;
    state.counters["cpu_pct"] = 100 * (cpuSeconds() - cpu) / wall;
    state.counters["cpu_s"] = cpuSeconds() - cpu;
    for (const auto& [kind, time] : perKind) {
      state.counters[kind + "_s"] = time;
    }
    state.counters["decode_s"] = stages.Decode;
    state.counters["read_s"] = stages.Read;
    state.counters["detect_s"] = stages.Detect;
    state.counters["recognize_s"] = stages.Recognize;
    state.counters["merge_s"] = stages.Merge;
    state.counters["paragraphs_s"] = stages.Paragraphs;
    state.counters["decode_cpu_s"] = stages.DecodeCPU;
    state.counters["detect_cpu_s"] = stages.DetectCPU;
    state.counters["recognize_cpu_s"] = stages.RecognizeCPU;
    state.counters["full_height_px"] = stages.Full.MedianHeight();
    state.counters["tile_height_px"] = stages.Tiles.MedianHeight();
    state.counters["full_spaces_pct"] = stages.Full.SpacePercent();
    state.counters["tile_spaces_pct"] = stages.Tiles.SpacePercent();
    for (const auto& [language, counts] : errors) {
      state.counters["cer_" + language + "_pct"] =
          100.0 * static_cast<double>(counts.first) / static_cast<double>(counts.second);
    }
    for (const auto& [language, counts] : squeezed) {
      state.counters["cer_" + language + "_nospace_pct"] =
          100.0 * static_cast<double>(counts.first) / static_cast<double>(counts.second);
    }
    state.counters["en_words"] = static_cast<double>(englishRead);
    state.counters["en_long_words"] = static_cast<double>(englishLong);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.counters["pictures"] = static_cast<double>(pictures.size());
}

// The regions of the set whose texts read by the engine (regions read together, with a thread
// per CPU) are not those of each region read alone; each difference is printed to standard error.
void BM_ReadTogetherAgainstAlone(benchmark::State& state) {
  const char* folder = std::getenv("QV_OCR_BENCH_PICTURES");
  if (folder == nullptr || !fs::is_directory(folder)) {
    state.SkipWithError("set QV_OCR_BENCH_PICTURES to a folder of pictures with ground truth");
    return;
  }
  std::vector<picture> pictures = loadPictures(folder);
  auto created =
      PaddleEngine::NewPaddleEngine(QV_APP_DIR, std::chrono::seconds(0), nullptr, availableCPUs());
  if (!created.ok() || pictures.empty()) {
    state.SkipWithError(created.ok() ? "no pictures" : created.error().Message().c_str());
    return;
  }
  PaddleEngine& engine = **created;
  const base::Context ctx = base::Context::Background();
  const paddleDocumentProfile profile = defaultPaddleDocumentProfile();
  auto same = [](const paddleRegion& a, const paddleRegion& b) {
    for (size_t k = 0; k < 4; ++k) {
      if (a.Polygon[k].X != b.Polygon[k].X || a.Polygon[k].Y != b.Polygon[k].Y) {
        return false;
      }
    }
    return a.Box == b.Box && a.DetectorConfidence == b.DetectorConfidence && a.Pass == b.Pass;
  };
  for (auto _ : state) {
    size_t regions = 0;
    size_t differ = 0;
    size_t detectDiffer = 0;
    for (const picture& p : pictures) {
      imaging::RGBAImage image = *imaging::Decode(p.Image.Data);
      recognizerPlan plan = *engine.planFor(p.Language);
      auto detected = engine.readPage(ctx, image, profile, plan);
      // The passes one after another.
      auto full = engine.detect(ctx, image, 0, 0, image.Width(), image.Height());
      std::vector<paddleRegion> oneByOne = full->Regions;
      for (paddleRegion& region : oneByOne) {
        region.Pass = "full";
      }
      std::vector<OCRBox> tiles =
          paddleTileCrops(image.Width(), image.Height(), profile, full->Transform);
      for (size_t i = 0; i < tiles.size(); ++i) {
        auto pass = engine.detect(ctx, cropImage(image, tiles[i]), static_cast<int>(tiles[i].X),
                                  static_cast<int>(tiles[i].Y), image.Width(), image.Height());
        for (paddleRegion& region : pass->Regions) {
          region.Pass = fmt::format("tile-{:02d}", i + 1);
          oneByOne.push_back(region);
        }
      }
      std::vector<paddleRegion> read = detected->Regions;
      for (size_t i = 0; i < std::max(read.size(), oneByOne.size()); ++i) {
        if (i >= read.size() || i >= oneByOne.size() || !same(read[i], oneByOne[i])) {
          ++detectDiffer;
        }
      }
      for (const paddleRegion& region : read) {
        auto alone = engine.recognizeCrop(ctx, rectifyRegion(image, region), plan);
        ++regions;
        if (!alone.ok() || base::TrimSpace(alone->Text) != region.Text ||
            alone->Recognizer != region.Recognizer ||
            alone->Confidence != region.RecognizerConfidence) {
          ++differ;
          fprintf(stderr, "%s: together \"%s\" %s %.9g, alone \"%s\"\n", p.Name.c_str(),
                  region.Text.c_str(), region.Recognizer.c_str(), region.RecognizerConfidence,
                  alone.ok() ? fmt::format("{}\" {} {:.9g}", base::TrimSpace(alone->Text),
                                           alone->Recognizer, alone->Confidence)
                                   .c_str()
                             : alone.error().Message().c_str());
        }
      }
    }
    state.counters["regions"] = static_cast<double>(regions);
    state.counters["differ"] = static_cast<double>(differ);
    state.counters["detect_differ"] = static_cast<double>(detectDiffer);
  }
}

const bool registered = [] {
  auto* folder = benchmark::RegisterBenchmark("BM_Folder", BM_Folder)->ArgName("threads");
  for (int threads : {1, 2, 4, 8}) {
    if (threads < availableCPUs()) {
      folder->Arg(threads);
    }
  }
  folder->Arg(availableCPUs())->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_ReadTogetherAgainstAlone", BM_ReadTogetherAgainstAlone)
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace quorvanta::ocr
