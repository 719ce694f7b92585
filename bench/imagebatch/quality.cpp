// How translated the outputs of Batch Images look on real pictures. Run from the repository:
//
//   build/bench/imagebatch/imagebatch_quality [PICTURES_DIR] [--work DIR] [--worst N]
//                                             [--measure JOB_OUTPUT_DIR]
//
// (--measure takes the output folder of an earlier run's job, the one printed at its end, and
// measures it again without running a job: to compare the figures of two builds by one
// measurement.)
// (PICTURES_DIR defaults to bench/imagebatch/pictures; the job's output tree, with its debug
// pictures and render documents, stays under the work folder, printed at the end.)
//
// One debug job over every picture of the folder through the service that start-up makes, with
// the build's OCR models, FFmpeg, font and shipped inpainting model, and a stand-in model
// provider on loopback speaking Ollama's protocol that answers each block with deterministic
// English words about as long as the source (numbers, addresses and paths kept). Then the
// program's own OCR reads the cleaned picture (the debug ".cleaned.png", before drawing) and the
// output of every file, whose paths come from the file's record in job.json; the input's
// reading is the job's own ".ocr.json".
//
// Figures, per picture and in total:
// - src: source words, a run of 3 or more letters or digits (lower-cased) or one Chinese
//   character read in the input; the words of blocks skipped because their answer equals the
//   source and the words that also occur in the new lettering are not counted.
// - clean% / out%: the share of them still readable (a substring of the reading of the cleaned
//   picture, or of the output, with white space removed).
// - cleanedBlk%: the same after cleanup for the words of blocks whose cleanup reported
//   "cleaned" alone.
// - back%: the share of answered words (of the drawn blocks) read back from the output.
// - cer%: character error rate of the drawn text (white space removed; a block counts at most as
//   many errors as it has characters) against what the output's reading holds where the block's
//   lines were drawn: the OCR words whose centre lies in one of the block's line boxes (grown by
//   2 px), or in its rows while the word spans half of its width, matched as the best-fitting
//   part of their text. OCR reads a whole row of text as one word, so a short label in a row of
//   labels is read together with its neighbours, and that word's centre may lie beside the
//   label; the part of that reading which fits the label best is what it is judged by.
// - boxCer%: the same against the whole reading of the OCR words whose centre lies in the block's
//   text box (the figure of earlier runs; it counts the neighbours' words as errors).
// - minCR / <3:1: the lowest contrast ratio between a drawn line's ink and the median of a
//   16 px ring of output pixels around its ink box, and how many lines are below 3:1. The ink is
//   the median of the output pixels that the line's glyphs cover fully, found by setting the
//   line again with the program's font at the block's size and place (the colour drawn may
//   differ from the document's, and a line box holds other pixels too).
// - spread: the largest ratio of the largest drawn font size to the smallest among the drawn
//   blocks of one sibling group: the program's own definition (render::typographicSiblingGroups),
//   blocks of one typographic context that are typographic neighbours with median source line
//   heights within 15 % of each other, siblings of siblings included, two or more of them;
//   computed over the drawn blocks, with each block's structural parent as the render document
//   records it.
// - cwr: blocks whose cleanup reported "cleaned" while half or more of their source words are
//   still read inside their own source box in the cleaned picture.
// Then the worst blocks: the most source words still readable after cleanup inside their own
// source box, the lowest contrast and the highest error rate, each with its fate, cleanup mode,
// safety, sampled colours and font size (drawn/preferred).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/testing/files.h"
#include "imagebatch/media.h"
#include "imagebatch/service.h"
#include "inpaint/engine.h"
#include "ocr/engine.h"
#include "ollama/client.h"
#include "ollama/testing/fake_ollama.h"
#include "render/color.h"
#include "render/document.h"
#include "render/font.h"
#include "render/geometry.h"
#include "render/normalize.h"

namespace quorvanta::imagebatch {
namespace {

namespace fs = std::filesystem;

void fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "imagebatch_quality: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

template <typename T>
T must(base::Result<T> r, const char* what) {
  if (!r.ok()) {
    fail(what, r.error().Message());
  }
  return std::move(r).value();
}

// ---- Text ----

bool isHan(char32_t r) {
  return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF) ||
         (r >= 0xF900 && r <= 0xFAFF);
}

bool isWordRune(char32_t r) {
  return (r >= U'0' && r <= U'9') || (r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z') ||
         (r >= 0xC0 && r <= 0x24F && r != 0xD7 && r != 0xF7) || (r >= 0x400 && r <= 0x4FF);
}

char32_t lower(char32_t r) {
  if ((r >= U'A' && r <= U'Z') || (r >= 0xC0 && r <= 0xDE && r != 0xD7)) {
    return r + 32;
  }
  if (r >= 0x410 && r <= 0x42F) {
    return r + 32;
  }
  return r;
}

std::u32string runes(std::string_view text) {
  std::u32string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    out += base::DecodeRune(text, pos, &size);
    pos += size;
  }
  return out;
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t r : text) {
    base::AppendRune(out, r);
  }
  return out;
}

// The text lower-cased with all white space removed.
std::u32string squeezed(std::string_view text) {
  std::u32string out;
  for (char32_t r : runes(text)) {
    if (r != U' ' && r != U'\n' && r != U'\t' && r != U'\r' && r != 0x3000) {
      out += lower(r);
    }
  }
  return out;
}

// Runs of three or more letters or digits, lower-cased, and single Chinese characters.
std::vector<std::u32string> words(std::string_view text) {
  std::vector<std::u32string> out;
  std::u32string run;
  auto flush = [&] {
    if (run.size() >= 3) {
      out.push_back(run);
    }
    run.clear();
  };
  for (char32_t r : runes(text)) {
    if (isHan(r)) {
      flush();
      out.push_back(std::u32string(1, r));
    } else if (isWordRune(r)) {
      run += lower(r);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

bool contains(const std::u32string& hay, const std::u32string& needle) {
  return hay.find(needle) != std::u32string::npos;
}

// The last row of the edit distances between a and b's prefixes; with `freeStart`, b's text
// before the part that a is matched with costs nothing.
std::vector<size_t> distanceRow(const std::u32string& a, const std::u32string& b, bool freeStart) {
  std::vector<size_t> row(b.size() + 1, 0);
  for (size_t j = 0; j <= b.size() && !freeStart; ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row;
}

size_t editDistance(const std::u32string& a, const std::u32string& b) {
  return distanceRow(a, b, false).back();
}

// The edit distance between a and the part of b that fits it best (b's text before and after
// that part is free).
size_t partDistance(const std::u32string& a, const std::u32string& b) {
  const std::vector<size_t> row = distanceRow(a, b, true);
  return *std::min_element(row.begin(), row.end());
}

// ---- The stand-in provider ----

// Common English words by length.
const std::vector<std::vector<std::string>>& dictionary() {
  static const std::vector<std::vector<std::string>> byLength = {
      {},
      {"a"},
      {"go", "up", "on", "in", "at", "by", "to", "we"},
      {"map", "red", "sun", "box", "cup", "key", "tea", "day", "run", "pen"},
      {"bird", "lake", "road", "tree", "door", "fish", "milk", "ship", "song", "wind"},
      {"apple", "bread", "chair", "river", "stone", "table", "water", "light", "green", "paper"},
      {"garden", "window", "silver", "orange", "yellow", "planet", "forest", "bottle", "market",
       "letter"},
      {"morning", "kitchen", "picture", "weather", "country", "history", "machine", "evening",
       "village", "harbour"},
      {"mountain", "painting", "building", "sandwich", "together", "daylight", "elephant",
       "shoulder", "question", "football"},
      {"telephone", "afternoon", "beautiful", "challenge", "adventure", "chocolate", "furniture",
       "important", "newspaper", "wonderful"},
      {"basketball", "strawberry", "background", "playground", "friendship", "everything",
       "motorcycle", "understand", "restaurant", "helicopter"},
  };
  return byLength;
}

uint64_t fnv(std::string_view text, uint64_t salt) {
  uint64_t h = 1469598103934665603ULL ^ salt;
  for (unsigned char c : text) {
    h = (h ^ c) * 1099511628211ULL;
  }
  return h;
}

std::string englishWord(size_t length, uint64_t hash) {
  const auto& dict = dictionary();
  length = std::clamp<size_t>(length, 1, dict.size() - 1);
  const auto& list = dict[length];
  return list[hash % list.size()];
}

// A word, or a few, that take about `letters` Latin letters.
std::string englishFor(size_t letters, uint64_t hash) {
  std::string out;
  while (letters > 0) {
    const size_t take = letters > 10 ? std::min<size_t>(letters - 4, 7) : letters;
    if (!out.empty()) {
      out += ' ';
    }
    out += englishWord(take, hash);
    hash = hash * 6364136223846793005ULL + 1442695040888963407ULL;
    letters -= take;
  }
  return out;
}

// Numbers, addresses and paths stay as they are.
bool kept(const std::u32string& token) {
  for (char32_t r : token) {
    if ((r >= U'0' && r <= U'9') || r == U'@' || r == U'/' || r == U'\\' || r == U':' ||
        r == U'_' || r == U'~') {
      return true;
    }
  }
  const size_t dot = token.find(U'.');
  return dot != std::u32string::npos && dot > 0 && dot + 1 < token.size() &&
         isWordRune(token[dot + 1]);
}

std::string cased(std::string word, const std::u32string& like) {
  size_t upper = 0;
  size_t letters = 0;
  for (char32_t r : like) {
    if (r >= U'A' && r <= U'Z') {
      ++upper;
    }
    if (isWordRune(r) && !(r >= U'0' && r <= U'9')) {
      ++letters;
    }
  }
  if (letters > 1 && upper == letters) {
    for (char& c : word) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  } else if (!like.empty() && like[0] >= U'A' && like[0] <= U'Z' && !word.empty()) {
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  }
  return word;
}

// Letters the typesetting draws no translation in: Greek, Chinese, Japanese, Korean and the
// other scripts past Cyrillic; wide ones take about two Latin letters each.
bool foreign(char32_t r) {
  return (r >= 0x370 && r < 0x400) || (r >= 0x530 && r < 0x2000) || (r >= 0x2E80 && r < 0xA000) ||
         (r >= 0xAC00 && r < 0xD7B0) || (r >= 0xF900 && r < 0xFB00) ||
         (r >= 0xFF21 && r <= 0xFF3A) || (r >= 0xFF41 && r <= 0xFF5A);
}

bool wide(char32_t r) { return r >= 0x2E80; }

// Chinese and full-width punctuation as its Latin form (0 for none).
char32_t latinPunctuation(char32_t r) {
  switch (r) {
    case 0xFF0C:
    case 0x3001:
      return U',';
    case 0x3002:
      return U'.';
    case 0xFF1A:
      return U':';
    case 0xFF1B:
      return U';';
    case 0xFF08:
    case 0x3010:
    case 0x300C:
      return U'(';
    case 0xFF09:
    case 0x3011:
    case 0x300D:
      return U')';
    case 0xFF01:
      return U'!';
    case 0xFF1F:
      return U'?';
    default:
      break;
  }
  if (r >= 0xFF10 && r <= 0xFF19) {
    return U'0' + (r - 0xFF10);
  }
  if ((r >= 0x3000 && r <= 0x303F) || (r >= 0xFF00 && r <= 0xFFEF)) {
    return 0;
  }
  return r;
}

// The stand-in translation of one block: every source word becomes an English word of about
// its width, numbers, addresses and paths stay, and so does punctuation (Chinese punctuation
// in its Latin form).
std::string standInTranslation(const std::string& source) {
  std::string out;
  uint64_t index = 0;
  auto word = [&](const std::u32string& run, size_t letters, bool keepCase) {
    const std::string w = englishFor(letters, fnv(utf8(run), index++));
    return keepCase ? cased(w, run) : w;
  };
  std::istringstream tokens(source);
  std::string token;
  while (tokens >> token) {
    // Foreign runs and the rest of the token in turn.
    std::vector<std::pair<bool, std::u32string>> segments;
    for (char32_t r : runes(token)) {
      const bool f = foreign(r);
      if (segments.empty() || segments.back().first != f) {
        segments.emplace_back(f, std::u32string());
      }
      segments.back().second += r;
    }
    std::string piece;
    for (const auto& [isForeign, text] : segments) {
      if (isForeign) {
        size_t letters = 0;
        for (char32_t r : text) {
          letters += wide(r) ? 2 : 1;
        }
        piece += (piece.empty() ? "" : " ") + word(text, letters, false);
        continue;
      }
      std::u32string latin;
      for (char32_t r : text) {
        if (char32_t l = latinPunctuation(r); l != 0) {
          latin += l;
        }
      }
      if (kept(latin)) {
        piece += utf8(latin);
        continue;
      }
      std::u32string run;
      for (char32_t r : latin) {
        if (isWordRune(r)) {
          run += r;
          continue;
        }
        if (!run.empty()) {
          piece += word(run, run.size(), true);
          run.clear();
        }
        base::AppendRune(piece, r);
      }
      if (!run.empty()) {
        piece += word(run, run.size(), true);
      }
    }
    if (!piece.empty()) {
      out += (out.empty() ? "" : " ") + piece;
    }
  }
  return out.empty() ? "ok" : out;
}

std::string answer(const std::string& body) {
  const base::Json request = *base::Parse(body);
  const std::string prompt = request["prompt"];
  const size_t input = prompt.find("Input JSON:\n");
  base::Json blocks = base::Json::array();
  if (input != std::string::npos) {
    const base::Json document = *base::Parse(prompt.substr(input + 12));
    for (const base::Json& block : document["blocks"]) {
      blocks.push_back(
          {{"id", block["id"]}, {"text", standInTranslation(block.value("text", ""))}});
    }
  }
  return base::Write(
      base::Json{{"response", base::Write(base::Json{{"blocks", blocks}})}, {"done", true}});
}

// ---- The job ----

class programFolder {
 public:
  explicit programFolder(const fs::path& root) : root_(root) {
    const fs::path app = QV_APP_DIR;
    fs::remove_all(root_);
    for (const char* part : {"bin/OCR", "bin/fonts", "bin/ffmpeg", "bin/inpaint", "runtime/onnx"}) {
      fs::create_directories((root_ / part).parent_path());
      fs::create_directory_symlink(app / part, root_ / part);
    }
  }
  [[nodiscard]] std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

base::Json readJSON(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  base::Result<base::Json> json = base::Parse(buffer.str());
  return json.ok() ? *json : base::Json();
}

std::string stemOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

struct reading {
  std::u32string all;  // squeezed
  std::vector<ocr::OCRWord> words;
};

reading readPicture(const base::Context& ctx, ocr::PaddleEngine& engine,
                    const ffmpegAdapter& adapter, const fs::path& path) {
  reading out;
  base::Result<preparedSource> prepared = prepareSource(ctx, path.string(), adapter);
  if (!prepared.ok()) {
    std::fprintf(stderr, "read %s: %s\n", path.c_str(), prepared.error().Message().c_str());
    return out;
  }
  base::Result<ocr::OCRPage> page = engine.RecognizeStructured(
      ocr::WithInvocationMode(ctx, "batch"), prepared->Validated, "auto");
  if (!page.ok()) {
    std::fprintf(stderr, "recognise %s: %s\n", path.c_str(), page.error().Message().c_str());
    return out;
  }
  for (const ocr::OCRWord& w : page->Words) {
    out.all += squeezed(w.Text);
    out.words.push_back(w);
  }
  return out;
}

imaging::RGBAImage decodePicture(const base::Context& ctx, const ffmpegAdapter& adapter,
                                 const fs::path& path) {
  base::Result<preparedSource> prepared = prepareSource(ctx, path.string(), adapter);
  return prepared.ok() ? prepared->Image : imaging::RGBAImage{};
}

// ---- Figures ----

struct share {
  int64_t hit = 0;
  int64_t all = 0;
  void add(bool h) {
    hit += h ? 1 : 0;
    ++all;
  }
  void add(const share& o) {
    hit += o.hit;
    all += o.all;
  }
  [[nodiscard]] std::string percent() const {
    return all == 0 ? "-" : fmt::format("{:.1f}", 100.0 * static_cast<double>(hit) / all);
  }
};

struct figures {
  share readableCleaned;  // source words still readable after cleanup
  share readableOutput;   // ... in the output
  share cleanedBlocks;    // ... after cleanup, blocks reported cleaned
  share readBack;         // answered words read back
  size_t cerErrors = 0;
  size_t cerLength = 0;
  size_t boxCerErrors = 0;
  double minContrast = 0;  // 0: no line
  int64_t lines = 0;
  int64_t lowContrast = 0;
  double spread = 0;  // 0: no sibling group
  int64_t blocks = 0;
  int64_t skipped = 0;
  int64_t cleanedButReadable = 0;  // blocks reported cleaned, half their words still there
  void add(const figures& o) {
    readableCleaned.add(o.readableCleaned);
    readableOutput.add(o.readableOutput);
    cleanedBlocks.add(o.cleanedBlocks);
    readBack.add(o.readBack);
    cerErrors += o.cerErrors;
    cerLength += o.cerLength;
    boxCerErrors += o.boxCerErrors;
    if (o.lines > 0) {
      minContrast = minContrast == 0 ? o.minContrast : std::min(minContrast, o.minContrast);
    }
    lines += o.lines;
    lowContrast += o.lowContrast;
    spread = std::max(spread, o.spread);
    blocks += o.blocks;
    skipped += o.skipped;
    cleanedButReadable += o.cleanedButReadable;
  }
};

struct blockNote {
  std::string picture;
  std::string id;
  std::string fate;
  std::string detail;
  int64_t readable = 0;  // source words still readable after cleanup inside the block's box
  int64_t words = 0;
  double contrast = 0;
  double cer = -1;
};

std::string fateOf(const base::Json& fates, const std::string& id) {
  std::string out;
  for (const base::Json& f : fates) {
    if (f.value("id", "") != id) {
      continue;
    }
    for (const base::Json& e : f["events"]) {
      if (!out.empty()) {
        out += " > ";
      }
      out += e.value("stage", "") + ":" + e.value("decision", "");
      if (!e.value("reason", "").empty()) {
        out += "(" + e.value("reason", "") + ")";
      }
      if (!e.value("strategy", "").empty()) {
        out += "[" + e.value("strategy", "") + "]";
      }
    }
  }
  return out;
}

// The last cleanup decision of the block.
std::string cleanupDecision(const base::Json& fates, const std::string& id) {
  std::string out;
  for (const base::Json& f : fates) {
    if (f.value("id", "") != id) {
      continue;
    }
    for (const base::Json& e : f["events"]) {
      if (e.value("stage", "") == "cleanup") {
        out = e.value("decision", "");
      }
    }
  }
  return out;
}

double medianOf(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The luminances of the pixels of the picture inside the box (ring = 0) or in the ring of
// `ring` pixels around it, clipped to the picture.
std::vector<double> luminances(const imaging::RGBAImage& picture, int64_t x0, int64_t y0,
                               int64_t x1, int64_t y1, int64_t ring) {
  std::vector<double> lum;
  const imaging::Rect& b = picture.Bounds;
  for (int64_t y = y0 - ring; y < y1 + ring; ++y) {
    for (int64_t x = x0 - ring; x < x1 + ring; ++x) {
      const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
      if ((ring > 0 && in) || x < b.MinX || y < b.MinY || x >= b.MaxX || y >= b.MaxY) {
        continue;
      }
      const uint8_t* px = picture.At(static_cast<int>(x), static_cast<int>(y));
      lum.push_back(render::Luminance({px[0], px[1], px[2], 255}));
    }
  }
  return lum;
}

// The contrast of a drawn line's colour against the median of the 16 px ring of output pixels
// around its ink box. The colour is read from the output, not taken from the document (drawing
// may change it): the line is set again with the face at its pen position, which gives every
// pixel's glyph coverage a, and each output pixel with a of a half or more is unblended from the
// cleaned picture's pixel beneath it, colour = (output − (1 − a) × cleaned) ÷ a per channel; the
// median of those colours is the line's. 0 when the line covers no pixel that much.
double lineContrast(const imaging::RGBAImage& picture, const imaging::RGBAImage& cleaned,
                    render::Face& face, const std::string& text, int64_t penX, int64_t baseline,
                    int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  const imaging::Rect box = imaging::Rect{static_cast<int>(x0) - 2, static_cast<int>(y0) - 2,
                                          static_cast<int>(x1) + 2, static_cast<int>(y1) + 2}
                                .Intersect(picture.Bounds)
                                .Intersect(cleaned.Bounds);
  if (box.Empty()) {
    return 0;
  }
  imaging::RGBAImage coverage = imaging::RGBAImage::New(box);
  face.DrawString(coverage, {255, 255, 255, 255}, (penX + picture.Bounds.MinX) * 64,
                  (baseline + picture.Bounds.MinY) * 64, text);
  std::vector<render::RenderColor> ink;
  for (int y = box.MinY; y < box.MaxY; ++y) {
    for (int x = box.MinX; x < box.MaxX; ++x) {
      const double a = coverage.At(x, y)[3] / 255.0;
      if (a < 0.5) {
        continue;
      }
      const uint8_t* out = picture.At(x, y);
      const uint8_t* under = cleaned.At(x, y);
      render::RenderColor c{0, 0, 0, 255};
      uint8_t* channel[3] = {&c.R, &c.G, &c.B};
      for (int i = 0; i < 3; ++i) {
        *channel[i] =
            static_cast<uint8_t>(std::clamp((out[i] - (1 - a) * under[i]) / a, 0.0, 255.0));
      }
      ink.push_back(c);
    }
  }
  if (ink.empty()) {
    return 0;
  }
  const double lum = render::Luminance(render::medianColor(ink));
  const double ring = medianOf(luminances(picture, x0, y0, x1, y1, 16));
  return (std::max(lum, ring) + 0.05) / (std::min(lum, ring) + 0.05);
}

// An OCR word reads one of the line boxes when its centre lies in it (grown by 2 px), or when
// its centre lies in the box's rows and it spans half of the box's width or more (a row of
// labels read as one word).
bool insideAny(const ocr::OCRBox& word, const std::vector<ocr::OCRBox>& boxes) {
  const double cx = static_cast<double>(word.X) + static_cast<double>(word.Width) / 2;
  const double cy = static_cast<double>(word.Y) + static_cast<double>(word.Height) / 2;
  return std::any_of(boxes.begin(), boxes.end(), [&](const ocr::OCRBox& b) {
    if (cy < static_cast<double>(b.Y) - 2 || cy > static_cast<double>(b.Y + b.Height) + 2) {
      return false;
    }
    const int64_t overlap = std::min(word.X + word.Width, b.X + b.Width) - std::max(word.X, b.X);
    return (cx >= static_cast<double>(b.X) - 2 && cx <= static_cast<double>(b.X + b.Width) + 2) ||
           2 * overlap >= b.Width;
  });
}

bool inside(const ocr::OCRBox& word, const base::Json& box) {
  const double cx = static_cast<double>(word.X) + static_cast<double>(word.Width) / 2;
  const double cy = static_cast<double>(word.Y) + static_cast<double>(word.Height) / 2;
  const double x = box.value("x", 0.0);
  const double y = box.value("y", 0.0);
  return cx >= x - 2 && cx <= x + box.value("width", 0.0) + 2 && cy >= y - 2 &&
         cy <= y + box.value("height", 0.0) + 2;
}

ocr::OCRBox boxOf(const base::Json& box) {
  return {box.value("x", int64_t{0}), box.value("y", int64_t{0}), box.value("width", int64_t{0}),
          box.value("height", int64_t{0})};
}

// An OCR paragraph of the ".ocr.json" with what the sibling groups look at: text, box, lines.
ocr::OCRParagraph paragraphOf(const base::Json& p) {
  ocr::OCRParagraph paragraph;
  paragraph.ID = p.value("id", "");
  paragraph.Text = p.value("text", "");
  paragraph.Box = boxOf(p["box"]);
  for (const base::Json& l : p["lines"]) {
    ocr::OCRLine line;
    line.ID = l.value("id", "");
    line.Text = l.value("text", "");
    line.Box = boxOf(l["box"]);
    paragraph.Lines.push_back(std::move(line));
  }
  return paragraph;
}

struct pictureResult {
  std::string name;
  figures f;
};

pictureResult measure(const base::Context& ctx, ocr::PaddleEngine& engine,
                      const ffmpegAdapter& adapter, render::fontCache& fonts, const fs::path& root,
                      const base::Json& file, std::vector<blockNote>& notes) {
  pictureResult out;
  out.name = file.value("sourceFile", "");
  const std::string status = file.value("status", "");
  if (status == "failed" || status == "cancelled" || status == "no_text") {
    std::fprintf(stderr, "%s: %s\n", out.name.c_str(), status.c_str());
    return out;
  }
  const fs::path debugDir = (root / file.value("debugPath", "")).parent_path();
  const std::string stem = stemOf(file.value("outputName", ""));
  const base::Json ocrPage = readJSON(root / file.value("ocrPath", ""));
  const base::Json doc = readJSON(debugDir / (stem + ".render.json"));
  const base::Json& fates = doc["blockFates"];

  // The blocks whose answer equals the source are left out.
  std::set<std::string> passthrough;
  for (const base::Json& s : doc["skippedBlocks"]) {
    if (s.value("reason", "") == "passthrough_no_translation_needed") {
      passthrough.insert(s.value("id", ""));
    }
  }
  out.f.skipped = static_cast<int64_t>(doc["skippedBlocks"].size());
  std::u32string newLettering;
  for (const base::Json& b : doc["blocks"]) {
    for (const base::Json& line : b["lines"]) {
      newLettering += squeezed(line.get<std::string>());
    }
  }

  const reading cleaned = readPicture(ctx, engine, adapter, debugDir / (stem + ".cleaned.png"));
  const fs::path outputPath = root / file.value("outputFile", "");
  const reading output = readPicture(ctx, engine, adapter, outputPath);
  const imaging::RGBAImage rendered = decodePicture(ctx, adapter, outputPath);
  const imaging::RGBAImage cleanedPicture =
      decodePicture(ctx, adapter, debugDir / (stem + ".cleaned.png"));

  std::vector<blockNote> mine;
  std::map<std::string, size_t> byID;
  for (const base::Json& p : ocrPage["paragraphs"]) {
    const std::string id = p.value("id", "");
    if (passthrough.count(id) > 0) {
      continue;
    }
    const bool reportedCleaned = cleanupDecision(fates, id) == "cleaned";
    blockNote note{out.name, id, fateOf(fates, id), "", 0, 0, 0, -1};
    // What the cleaned picture still shows inside the block's own source box.
    std::u32string local;
    for (const ocr::OCRWord& w : cleaned.words) {
      if (inside(w.Box, p["box"])) {
        local += squeezed(w.Text);
      }
    }
    for (const std::u32string& w : words(p.value("text", ""))) {
      if (contains(newLettering, w)) {
        continue;
      }
      const bool stays = contains(cleaned.all, w);
      out.f.readableCleaned.add(stays);
      out.f.readableOutput.add(contains(output.all, w));
      if (reportedCleaned) {
        out.f.cleanedBlocks.add(stays);
      }
      ++note.words;
      if (contains(local, w)) {
        ++note.readable;
        note.detail += (note.detail.empty() ? "" : " ") + utf8(w);
      }
    }
    if (reportedCleaned && note.words > 0 && 2 * note.readable >= note.words) {
      ++out.f.cleanedButReadable;
    }
    byID[id] = mine.size();
    mine.push_back(note);
  }

  // The drawn blocks: read back, error rate, contrast, sibling sizes.
  // The drawn blocks as the sibling groups see them: their OCR paragraphs, structural parents
  // and drawn sizes.
  std::map<std::string, const base::Json*> paragraphByID;
  for (const base::Json& p : ocrPage["paragraphs"]) {
    paragraphByID[p.value("id", "")] = &p;
  }
  std::vector<ocr::OCRParagraph> drawnParagraphs;
  std::vector<render::StructuralParent> drawnParents;
  std::vector<double> drawnSizes;
  for (const base::Json& b : doc["blocks"]) {
    const std::string id = b.value("id", "");
    ++out.f.blocks;
    std::string drawn;
    for (const base::Json& line : b["lines"]) {
      drawn += line.get<std::string>() + " ";
    }
    if (base::TrimSpace(drawn).empty()) {
      continue;
    }
    for (const std::u32string& w : words(drawn)) {
      out.f.readBack.add(contains(output.all, w));
    }
    const int64_t ascent = b.value("ascent", int64_t{0});
    const int64_t height = std::max(b.value("lineHeight", int64_t{0}), ascent);
    std::vector<ocr::OCRBox> lineBoxes;
    for (const base::Json& l : b["lineLayouts"]) {
      lineBoxes.push_back({l.value("x", int64_t{0}), l.value("baselineY", int64_t{0}) - ascent,
                           l.value("width", int64_t{0}), height});
    }
    std::u32string read;
    std::u32string readBox;
    for (const ocr::OCRWord& w : output.words) {
      if (insideAny(w.Box, lineBoxes)) {
        read += squeezed(w.Text);
      }
      if (inside(w.Box, b["textBox"])) {
        readBox += squeezed(w.Text);
      }
    }
    const std::u32string want = squeezed(drawn);
    const size_t errors = std::min(partDistance(want, read), want.size());
    out.f.cerErrors += errors;
    out.f.cerLength += want.size();
    out.f.boxCerErrors += std::min(editDistance(want, readBox), want.size());

    double blockContrast = 0;
    const double fontSize = b.value("fontSize", 0.0);
    base::Result<std::shared_ptr<render::Face>> face = fonts.face(fontSize);
    if (!rendered.Pix.empty() && !cleanedPicture.Pix.empty() && face.ok()) {
      for (const base::Json& l : b["lineLayouts"]) {
        const int64_t x = l.value("x", int64_t{0});
        const int64_t baseline = l.value("baselineY", int64_t{0});
        const int64_t top = baseline - ascent;
        const double cr =
            lineContrast(rendered, cleanedPicture, **face, l.value("text", ""), x, baseline, x, top,
                         x + l.value("width", int64_t{0}), top + height);
        if (cr == 0) {
          continue;
        }
        ++out.f.lines;
        out.f.lowContrast += cr < 3 ? 1 : 0;
        out.f.minContrast = out.f.minContrast == 0 ? cr : std::min(out.f.minContrast, cr);
        blockContrast = blockContrast == 0 ? cr : std::min(blockContrast, cr);
      }
    }
    if (auto p = paragraphByID.find(id); p != paragraphByID.end() && fontSize > 0) {
      drawnParagraphs.push_back(paragraphOf(*p->second));
      render::StructuralParent parent;
      parent.ID = b.value("structuralParentId", "");
      parent.Type = b.value("structuralParentType", "");
      parent.Bounds = boxOf(b["structuralParentBounds"]);
      parent.SourceColumn = b.value("sourceColumn", int64_t{0});
      drawnParents.push_back(parent);
      drawnSizes.push_back(fontSize);
    }
    if (byID.count(id) == 0) {
      byID[id] = mine.size();
      mine.push_back({out.name, id, fateOf(fates, id), "", 0, 0, 0, -1});
    }
    blockNote* note = &mine[byID[id]];
    note->contrast = blockContrast;
    note->cer = want.empty() ? -1 : static_cast<double>(errors) / want.size();
    const base::Json& bg = b["background"];
    const base::Json& fg = b["foreground"];
    note->fate += fmt::format(
        " | mode={} safe={} bg=({},{},{}) fg=({},{},{}) size={}/{} drawn=\"{}\" read=\"{}\"",
        b.value("cleanupMode", ""), b.value("cleanupSafe", false), bg.value("r", 0),
        bg.value("g", 0), bg.value("b", 0), fg.value("r", 0), fg.value("g", 0), fg.value("b", 0),
        fontSize, b.value("preferredFontSize", 0.0), std::string(base::TrimSpace(drawn)),
        utf8(read));
  }
  // Sibling groups, by the program's own definition.
  const int64_t width = doc.value("imageWidth", int64_t{0});
  const int64_t height = doc.value("imageHeight", int64_t{0});
  const base::Json image = ocrPage.value("image", base::Json::object());
  int64_t ocrWidth = image.value("width", int64_t{0});
  int64_t ocrHeight = image.value("height", int64_t{0});
  if (ocrWidth == 0 && ocrHeight == 0) {
    ocrWidth = width;
    ocrHeight = height;
  }
  base::Result<render::CoordinateTransform> transform =
      render::NewCoordinateTransform(width, height, ocrWidth, ocrHeight);
  if (transform.ok()) {
    const std::vector<int64_t> groups = render::typographicSiblingGroups(
        drawnParagraphs, std::vector<bool>(drawnParagraphs.size(), true), *transform, drawnParents);
    std::map<int64_t, std::pair<double, double>> range;
    for (size_t i = 0; i < groups.size(); ++i) {
      if (groups[i] < 0) {
        continue;
      }
      auto [it, fresh] = range.try_emplace(groups[i], drawnSizes[i], drawnSizes[i]);
      it->second.first = std::min(it->second.first, drawnSizes[i]);
      it->second.second = std::max(it->second.second, drawnSizes[i]);
    }
    for (const auto& [group, lohi] : range) {
      out.f.spread = std::max(out.f.spread, lohi.second / lohi.first);
    }
  }
  notes.insert(notes.end(), mine.begin(), mine.end());
  return out;
}

std::string rate(size_t errors, size_t length) {
  return length == 0 ? "-"
                     : fmt::format("{:.1f}", 100.0 * static_cast<double>(errors) /
                                                 static_cast<double>(length));
}

void printRow(const std::string& name, const figures& f) {
  std::printf("%-36s %5lld %6s %6s %10s %6s %6s %7s %6s %5lld/%-5lld %6s %4lld/%-4lld %4lld\n",
              name.substr(0, 36).c_str(), static_cast<long long>(f.readableCleaned.all),
              f.readableCleaned.percent().c_str(), f.readableOutput.percent().c_str(),
              f.cleanedBlocks.percent().c_str(), f.readBack.percent().c_str(),
              rate(f.cerErrors, f.cerLength).c_str(), rate(f.boxCerErrors, f.cerLength).c_str(),
              f.lines == 0 ? "-" : fmt::format("{:.2f}", f.minContrast).c_str(),
              static_cast<long long>(f.lowContrast), static_cast<long long>(f.lines),
              f.spread == 0 ? "-" : fmt::format("{:.2f}", f.spread).c_str(),
              static_cast<long long>(f.blocks), static_cast<long long>(f.skipped),
              static_cast<long long>(f.cleanedButReadable));
}

int run(int argc, char** argv) {
  fs::path pictures = fs::path(QV_SOURCE_DIR) / "bench/imagebatch/pictures";
  fs::path work = fs::temp_directory_path() / "qv-imagebatch-quality";
  size_t worst = 25;
  fs::path measured;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--worst" && i + 1 < argc) {
      worst = std::stoul(argv[++i]);
    } else if (arg == "--measure" && i + 1 < argc) {
      measured = argv[++i];
    } else {
      pictures = arg;
    }
  }
  const base::Context ctx = base::Context::Background();
  const programFolder app(work / "app");

  std::unique_ptr<ocr::PaddleEngine> engine =
      must(ocr::PaddleEngine::NewPaddleEngine(app.path(), std::chrono::seconds(0), nullptr), "OCR");
  fs::path root = measured;
  double jobSeconds = 0;
  std::unique_ptr<ollama::testing::FakeOllama> provider;
  std::unique_ptr<ollama::Client> client;
  std::unique_ptr<inpaint::Engine> inpainter;
  std::unique_ptr<Service> service;
  if (measured.empty()) {
    provider = std::make_unique<ollama::testing::FakeOllama>(
        [](const httplib::Request& req, httplib::Response& res, size_t) {
          res.set_content(answer(req.body), "application/json");
        });
    config::OllamaConfig oc;
    oc.BaseURL = provider->BaseURL();
    oc.Model = "stand-in";
    oc.TimeoutSeconds = 120;
    client = must(ollama::Client::New(oc, 131072), "provider");

    inpainter = must(inpaint::NewEngine(app.path()), "inpainting engine");
    service = must(NewService(ctx, app.path(), engine.get(), client.get(), 131072,
                              render::DefaultRenderConfig(), inpainter.get(), nullptr,
                              [](const std::string&) { return base::Ok(); }),
                   "service");
    if (base::Status st = service->CheckPrerequisites(); !st.ok()) {
      fail("prerequisites", st.error().Message());
    }
    const BatchSelection selection =
        must(service->Selections().CreateDirectory(pictures.string()), "selection");
    const auto started = std::chrono::steady_clock::now();
    const std::string id = must(service->Start({selection.ID, "auto", "en", true}), "start");
    ImageBatchStatus status;
    while (true) {
      status = must(service->Status(id), "status");
      if (status.State == "completed" || status.State == "completed_with_errors" ||
          status.State == "cancelled" || status.State == "failed") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    jobSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "job %s: %s, %lld files, %lld failed (%.1f s)%s%s\n", id.c_str(),
                 status.State.c_str(), static_cast<long long>(status.Total),
                 static_cast<long long>(status.Failed), jobSeconds,
                 status.Error.empty() ? "" : ": ", status.Error.c_str());
    root = status.OutputDirectory;
  }
  const base::Json job = readJSON(root / "job.json");
  const ffmpegAdapter adapter(app.path());
  render::fontCache fonts((fs::path(app.path()) / "bin/fonts/regular.ttf").string());

  std::vector<blockNote> notes;
  figures total;
  std::printf("%-36s %5s %6s %6s %10s %6s %6s %7s %6s %11s %6s %9s %4s\n", "picture", "src",
              "clean%", "out%", "cleanedBlk%", "back%", "cer%", "boxCer%", "minCR", "<3:1/lines",
              "spread", "blk/skip", "cwr");
  for (const base::Json& file : job["files"]) {
    const pictureResult r = measure(ctx, *engine, adapter, fonts, root, file, notes);
    printRow(r.name, r.f);
    total.add(r.f);
  }
  printRow("TOTAL", total);

  auto list = [&](const char* title, auto better, auto keep) {
    std::vector<const blockNote*> sorted;
    for (const blockNote& n : notes) {
      if (keep(n)) {
        sorted.push_back(&n);
      }
    }
    std::stable_sort(sorted.begin(), sorted.end(), better);
    std::printf("\n%s\n", title);
    for (size_t i = 0; i < sorted.size() && i < worst; ++i) {
      const blockNote& n = *sorted[i];
      std::printf("  %s %s readable=%lld/%lld [%s] cr=%.2f cer=%.2f\n    %s\n", n.picture.c_str(),
                  n.id.c_str(), static_cast<long long>(n.readable), static_cast<long long>(n.words),
                  n.detail.c_str(), n.contrast, n.cer, n.fate.c_str());
    }
  };
  list(
      "Worst blocks: source words still readable after cleanup",
      [](const blockNote* a, const blockNote* b) { return a->readable > b->readable; },
      [](const blockNote& n) { return n.readable > 0; });
  list(
      "Blocks reported cleaned whose words stay readable",
      [](const blockNote* a, const blockNote* b) { return a->readable > b->readable; },
      [](const blockNote& n) {
        return n.fate.find("cleanup:cleaned") != std::string::npos && n.words > 0 &&
               2 * n.readable >= n.words;
      });
  list(
      "Worst blocks: lowest contrast of a drawn line",
      [](const blockNote* a, const blockNote* b) { return a->contrast < b->contrast; },
      [](const blockNote& n) { return n.contrast > 0 && n.contrast < 4.5; });
  list(
      "Worst blocks: highest error rate of the drawn text",
      [](const blockNote* a, const blockNote* b) { return a->cer > b->cer; },
      [](const blockNote& n) { return n.cer > 0.1; });
  std::printf("\njob output: %s (%.1f s)\n", root.c_str(), jobSeconds);

  if (service != nullptr) {
    service->Close();
    service->Wait();
  }
  (void)engine->Close();
  return 0;
}

}  // namespace
}  // namespace quorvanta::imagebatch

int main(int argc, char** argv) { return quorvanta::imagebatch::run(argc, argv); }
