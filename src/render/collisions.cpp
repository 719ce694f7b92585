/*
 * Ranks the render candidates from best to worst, then classifies each pair of survivors and drops
 * the worse one when both seem to show the same text. Each candidate is first turned into a
 * rankedCandidate, so sort keys, tokens and normalised texts are computed once and shared by the
 * sort and the comparisons. A pair is judged by box geometry and by its source texts, and some
 * rules also need the translations to agree. The functions that take two candidates or two raw
 * texts prepare them afresh on each call and use the same rules.
 */
#include "render/collisions.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/format.h"
#include "render/typography.h"

namespace quorvanta::render {

namespace {

// The texts of one candidate, prepared once for all of its comparisons.
struct collisionText {
  std::vector<std::string> tokens;
  std::u32string normalized;
};

collisionText prepare(std::string_view text) {
  return {collisionTokens(text), normalizedCollisionText(text)};
}

// Size of the multiset intersection: each item of b uses up one equal item of a, so repeats count
// as often as both sides have them. For {x, x, y} and {x, x, x} the result is 2.
template <typename T>
int64_t sharedCount(const std::vector<T>& a, const std::vector<T>& b) {
  std::unordered_map<T, int64_t> counts;
  counts.reserve(a.size());
  for (const T& item : a) {
    ++counts[item];
  }
  int64_t shared = 0;
  for (const T& item : b) {
    auto it = counts.find(item);
    if (it != counts.end() && it->second > 0) {
      --it->second;
      ++shared;
    }
  }
  return shared;
}

// Takes the best of several measures. "the cat" and "the cat sat" share two tokens, so dice is 2 *
// 2 / 5 = 0.8, which beats the containment ratio of 6 / 9. A text without tokens gives 0, even
// against an identical one.
double similarity(const collisionText& left, const collisionText& right) {
  if (left.tokens.empty() || right.tokens.empty()) {
    return 0;
  }
  const double dice = 2.0 * static_cast<double>(sharedCount(left.tokens, right.tokens)) /
                      static_cast<double>(left.tokens.size() + right.tokens.size());
  if (left.normalized == right.normalized) {
    return 1;
  }
  const std::u32string& shorter =
      left.normalized.size() <= right.normalized.size() ? left.normalized : right.normalized;
  const std::u32string& longer =
      left.normalized.size() <= right.normalized.size() ? right.normalized : left.normalized;
  if (longer.find(shorter) != std::u32string::npos) {
    return std::max(dice, static_cast<double>(shorter.size()) / static_cast<double>(longer.size()));
  }
  return std::max(dice, collisionNGramSimilarity(left.normalized, right.normalized));
}

int64_t acceptedWordCount(const ocr::OCRParagraph& paragraph) {
  int64_t count = 0;
  for (const ocr::OCRLine& line : paragraph.Lines) {
    for (const ocr::OCRWord& word : line.Words) {
      count += word.Accepted ? 1 : 0;
    }
  }
  return count;
}

// Regions are summed one by one, so an area covered by two of them counts twice. The bounds stand
// in when there are no regions.
int64_t sourceCoverageArea(const SourceTextGeometry& geometry) {
  if (geometry.Regions.empty()) {
    return saturatingMul(geometry.Bounds.Width, geometry.Bounds.Height);
  }
  int64_t area = 0;
  for (const OCRBox& box : geometry.Regions) {
    area = saturatingAdd(area, saturatingMul(box.Width, box.Height));
  }
  return area;
}

// The base of 300, 200 or 100 sets the level of detail, and the counts refine it. A word geometry
// with 3 regions and 3 polygons scores 300 + 3 + 6 = 309.
int64_t geometryQuality(const SourceTextGeometry& geometry) {
  if (geometry.Level == "word") {
    return 300 + static_cast<int64_t>(geometry.Regions.size()) +
           2 * static_cast<int64_t>(geometry.Polygons.size());
  }
  if (geometry.Level == "line") {
    return 200 + static_cast<int64_t>(geometry.Regions.size());
  }
  return 100;
}

// Words with a confidence of zero or less are left out of the average instead of pulling it down;
// with no other words the result is 0.
double averageDetectorConfidence(const ocr::OCRParagraph& paragraph) {
  double sum = 0;
  int64_t count = 0;
  for (const ocr::OCRLine& line : paragraph.Lines) {
    for (const ocr::OCRWord& word : line.Words) {
      if (word.DetectorConfidence > 0) {
        sum += word.DetectorConfidence;
        ++count;
      }
    }
  }
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

// A candidate with its ranking keys and texts computed once.
struct rankedCandidate {
  // Borrowed from the caller: the candidate and its paragraph must outlive this object.
  const renderCandidate* candidate;
  int64_t length;
  int64_t tokens;
  bool accepted;
  int64_t area;
  int64_t quality;
  double detector;
  collisionText source;
  collisionText translation;
};

// The paragraph pointer must not be null. The braced list is evaluated left to right, so both
// sizes are read from source before it is moved from; keep the move after them.
rankedCandidate rank(const renderCandidate& c) {
  collisionText source = prepare(c.paragraph->Text);
  return {&c,
          static_cast<int64_t>(source.normalized.size()),
          static_cast<int64_t>(source.tokens.size()),
          acceptedWordCount(*c.paragraph) > 0,
          sourceCoverageArea(c.geometry),
          geometryQuality(c.geometry),
          averageDetectorConfidence(*c.paragraph),
          std::move(source),
          prepare(c.translation.TranslatedText)};
}

// Each key counts only when all keys before it are equal. Candidates that tie on everything, id
// included, rank neither way, as a sort comparator requires.
bool better(const rankedCandidate& l, const rankedCandidate& r) {
  if (l.length != r.length) {
    return l.length > r.length;
  }
  if (l.tokens != r.tokens) {
    return l.tokens > r.tokens;
  }
  if (l.accepted != r.accepted) {
    return l.accepted;
  }
  if (l.area != r.area) {
    return l.area > r.area;
  }
  if (l.quality != r.quality) {
    return l.quality > r.quality;
  }
  if (l.candidate->paragraph->Confidence != r.candidate->paragraph->Confidence) {
    return l.candidate->paragraph->Confidence > r.candidate->paragraph->Confidence;
  }
  if (l.detector != r.detector) {
    return l.detector > r.detector;
  }
  return l.candidate->paragraph->ID < r.candidate->paragraph->ID;
}

// Whether fragment stands in text with at most one of its characters read differently. A
// fragment of three characters or more is needed, so that at least two of them agree.
bool containsWithOneMisread(const std::u32string& text, const std::u32string& fragment) {
  if (fragment.size() < 3 || fragment.size() > text.size()) {
    return false;
  }
  // Slides the fragment over the text and gives up on a position at the second mismatch. "各时间"
  // fits "同步网络时间" at position 3, where only the first character differs.
  for (size_t start = 0; start + fragment.size() <= text.size(); ++start) {
    int misread = 0;
    for (size_t i = 0; i < fragment.size() && misread <= 1; ++i) {
      misread += text[start + i] != fragment[i] ? 1 : 0;
    }
    if (misread <= 1) {
      return true;
    }
  }
  return false;
}

// The first rule that matches decides, so the order of the tests matters. The bool says whether
// right should be dropped; left is expected to be the better ranked, and the last containment rule
// depends on that.
std::pair<CollisionDiagnostic, bool> classify(const rankedCandidate& left,
                                              const rankedCandidate& right) {
  const SourceTextGeometry& lg = left.candidate->geometry;
  const SourceTextGeometry& rg = right.candidate->geometry;
  CollisionDiagnostic d;
  d.BlockID = left.candidate->paragraph->ID;
  d.ConflictingBlockID = right.candidate->paragraph->ID;
  // These defaults hold for the early returns. Decision stays "kept_both" even when the bool is
  // true; resolveSourceCollisions then overwrites it.
  d.CollisionClass = "no_intersection";
  d.Decision = "kept_both";
  if (boxIntersectionArea(lg.Bounds, rg.Bounds) == 0) {
    // A repeated detection shifted along its own line.
    if (baselineCompatible(lg.Bounds, rg.Bounds) &&
        normalizedCenterDistance(lg.Bounds, rg.Bounds) <= 1.25 &&
        similarity(left.source, right.source) >= 0.94 &&
        similarity(left.translation, right.translation) >= 0.9) {
      d.CollisionClass = "duplicate";
      return {d, true};
    }
    return {d, false};
  }
  d.ParagraphIntersection = intersectBoxes(lg.Bounds, rg.Bounds);
  d.ParagraphOverlapRatio = smallerBoxOverlapRatio(lg.Bounds, rg.Bounds);
  d.TextRegionOverlapRatio = sourceGeometryOverlapRatio(lg, rg);
  const double po = d.ParagraphOverlapRatio;
  const double tro = d.TextRegionOverlapRatio;
  // The bounding boxes cross but the lettering does not, as with a short last line that leaves
  // room for a neighbour. Such a pair is reported and kept, whatever its texts.
  if (tro == 0) {
    d.CollisionClass = "aabb_only";
    return {d, false};
  }
  const double iou = boxIoU(lg.Bounds, rg.Bounds);
  // Two texts of punctuation alone both normalise to an empty string and match here. The
  // similarity rule further down could not catch them, as it gives 0 without tokens.
  if (left.source.normalized == right.source.normalized &&
      (tro >= 0.2 || iou >= 0.15 || normalizedCenterDistance(lg.Bounds, rg.Bounds) <= 0.8)) {
    d.CollisionClass = "duplicate";
    return {d, true};
  }
  const std::u32string& a = left.source.normalized;
  const std::u32string& b = right.source.normalized;
  // The floor of 1 avoids dividing by zero when both texts are empty and the rule above did not
  // apply.
  const double longest = static_cast<double>(std::max<size_t>(1, std::max(a.size(), b.size())));
  const double shorter = static_cast<double>(std::min(a.size(), b.size())) / longest;
  const bool contains =
      a.size() >= b.size() ? a.find(b) != std::u32string::npos : b.find(a) != std::u32string::npos;
  // The minimum of three characters also keeps out the empty string, which find reports in every
  // text. "EXIT" in "EMERGENCYEXIT" has a length ratio of 4 / 13, about 0.31, and passes the 0.2
  // limit.
  if (contains && a.size() >= 3 && b.size() >= 3 && (shorter >= 0.2 || po >= 0.9) &&
      (tro >= 0.45 || po >= 0.72)) {
    d.CollisionClass = "contained_fragment";
    return {d, true};
  }
  // Catches misreadings of equal length, which containment misses. "Emergency exit now" against
  // "Emergency exlt now" shares 13 of 15 bigrams on each side, so 26 / 30 is about 0.867, just
  // over the limit.
  if (similarity(left.source, right.source) >= 0.86 &&
      similarity(left.translation, right.translation) >= 0.82 && (tro >= 0.35 || iou >= 0.3)) {
    d.CollisionClass = "duplicate";
    return {d, true};
  }
  // The recogniser often reads the tail of a label a second time as a line of its own and
  // misreads one of its characters ("各时间" on the lettering of "同步网络时间"); exact
  // containment then fails, and both translations would be drawn over each other. When the
  // worse candidate's box and lettering lie wholly on the better one's, one misread character
  // still makes it a contained fragment.
  if (a.size() >= 3 && b.size() >= 3 && po >= 0.9 && tro >= 0.9 &&
      boxIntersectionArea(lg.Bounds, rg.Bounds) * 10 >= boxArea(rg.Bounds) * 9 &&
      containsWithOneMisread(a, b)) {
    // The test in tenths measures right's own box. A 45 by 25 box wholly on left gives 11250
    // against 10125 and passes; with 25 of its 45 columns on left it gives 6250 and fails.
    d.CollisionClass = "contained_fragment";
    return {d, true};
  }
  // Both classes keep the pair; the limit of 0.35 only changes what is reported.
  d.CollisionClass = tro >= 0.35 ? "ambiguous_overlap" : "neighboring_independent_text";
  return {d, false};
}

}  // namespace

// Spaces and punctuation vanish, so differently split words compare equal: "Ёж, 12!" becomes
// "ёж12". Text without letters or digits gives an empty string.
std::u32string normalizedCollisionText(std::string_view text) {
  std::u32string out;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    const auto rune = static_cast<UChar32>(base::DecodeRune(text, pos, &size));
    pos += size;
    if (u_isalpha(rune) || u_isdigit(rune)) {
      out += static_cast<char32_t>(u_tolower(rune));
    }
  }
  return out;
}

// Below two characters there is no bigram, and size() - 1 would wrap for an empty text, so those
// return 0 first.
double collisionNGramSimilarity(const std::u32string& left, const std::u32string& right) {
  if (left.size() < 2 || right.size() < 2) {
    return 0;
  }
  auto bigrams = [](const std::u32string& text) {
    std::vector<uint64_t> out;
    out.reserve(text.size() - 1);
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      // Two code points of 32 bits fill one 64-bit key, so different bigrams get different keys.
      out.push_back((static_cast<uint64_t>(text[i]) << 32) | text[i + 1]);
    }
    return out;
  };
  const std::vector<uint64_t> a = bigrams(left);
  const std::vector<uint64_t> b = bigrams(right);
  return 2.0 * static_cast<double>(sharedCount(a, b)) / static_cast<double>(a.size() + b.size());
}

double collisionTextSimilarity(std::string_view left, std::string_view right) {
  return similarity(prepare(left), prepare(right));
}

int64_t meaningfulTextLength(std::string_view text) {
  return static_cast<int64_t>(normalizedCollisionText(text).size());
}

int64_t meaningfulTokenCount(std::string_view text) {
  return static_cast<int64_t>(collisionTokens(text).size());
}

// Areas saturate instead of overflowing, and the floor of 1 makes two empty boxes give 0 rather
// than a division by zero.
double boxIoU(const OCRBox& left, const OCRBox& right) {
  const int64_t intersection = boxIntersectionArea(left, right);
  const int64_t unionArea = saturatingSub(saturatingAdd(saturatingMul(left.Width, left.Height),
                                                        saturatingMul(right.Width, right.Height)),
                                          intersection);
  return static_cast<double>(intersection) / static_cast<double>(std::max<int64_t>(1, unionArea));
}

double normalizedCenterDistance(const OCRBox& left, const OCRBox& right) {
  // Centres in whole pixels, as the boxes are.
  const int64_t dxPixels = (left.X + left.Width / 2) - (right.X + right.Width / 2);
  const int64_t dyPixels = (left.Y + left.Height / 2) - (right.Y + right.Height / 2);
  const auto dx = static_cast<double>(dxPixels);
  const auto dy = static_cast<double>(dyPixels);
  // Takes the longer side of each box and then the smaller of those two, so a large box cannot
  // make a distant small one look near. Centres 120 apart with sides of 100 give 1.2.
  const int64_t scale = std::max<int64_t>(
      1, std::min(std::max(left.Width, left.Height), std::max(right.Width, right.Height)));
  return std::sqrt(dx * dx + dy * dy) / static_cast<double>(scale);
}

bool betterRenderCandidate(const renderCandidate& left, const renderCandidate& right) {
  return better(rank(left), rank(right));
}

// Does not sort the pair: the caller passes the better candidate first.
std::pair<CollisionDiagnostic, bool> classifySourceCollision(const renderCandidate& left,
                                                             const renderCandidate& right) {
  return classify(rank(left), rank(right));
}

// Indexes must be unique, since rejected is keyed by them and two candidates sharing one would be
// dropped together.
collisionOutcome resolveSourceCollisions(const std::vector<renderCandidate>& candidates) {
  std::vector<rankedCandidate> ordered;
  ordered.reserve(candidates.size());
  for (const renderCandidate& c : candidates) {
    ordered.push_back(rank(c));
  }
  std::stable_sort(ordered.begin(), ordered.end(), better);
  collisionOutcome out;
  for (size_t left = 0; left < ordered.size(); ++left) {
    // A dropped candidate takes no further part, so it cannot drop others. Because the order is
    // best first, a loser is recorded against the best candidate that beats it.
    if (out.rejected.count(ordered[left].candidate->index) > 0) {
      continue;
    }
    for (size_t right = left + 1; right < ordered.size(); ++right) {
      const int64_t index = ordered[right].candidate->index;
      if (out.rejected.count(index) > 0) {
        continue;
      }
      auto [diagnostic, destructive] = classify(ordered[left], ordered[right]);
      // Tests the class and not the box overlap, because a duplicate shifted along its line has no
      // overlap but must still be dropped.
      if (diagnostic.CollisionClass == "no_intersection") {
        continue;
      }
      if (!destructive) {
        out.diagnostics.push_back(std::move(diagnostic));
        continue;
      }
      diagnostic.Decision = "kept_" + ordered[left].candidate->paragraph->ID;
      out.diagnostics.push_back(diagnostic);
      // The list keeps the winner's view; the loser's copy has the two ids swapped, so its BlockID
      // names the dropped block.
      CollisionDiagnostic loser = diagnostic;
      std::swap(loser.BlockID, loser.ConflictingBlockID);
      loser.Decision = "skipped";
      out.rejected[index] = {diagnostic.CollisionClass == "duplicate" ? "duplicate_ocr_detection"
                                                                      : "contained_ocr_fragment",
                             std::move(loser)};
    }
  }
  return out;
}

}  // namespace quorvanta::render
