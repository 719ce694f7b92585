/*
 * Builds paragraphs from words by treating each word as one line and working on indices into a
 * shared Page until the groups are settled. Lines first join the best-scoring group that passes
 * the safety checks; the groups are then cut at semantic breaks, and control-like parts fall apart
 * into single lines. Only after that are words copied into paragraphs, normalized, ordered by
 * column and renumbered. The Page carries scratch member marks, so markMembers has to run before a
 * scan that asks isMember.
 */
#include "ocr/paragraphs.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "ocr/merge.h"
#include "ocr/stable_order.h"

namespace quorvanta::ocr {

namespace {

// One line of the page: the words of one detected region with their box, text and key.
struct Line {
  std::vector<OCRWord> words;
  OCRBox box;
  std::string text;
  // The first line with the same "x:y:width:height:text" key: lines with equal keys count as
  // the same line.
  size_t key = 0;
};

// The page's lines with what the grouping looks up again and again: the lines in the order of
// their top edge, the tallest height, and scratch marks for the member tests.
class Page {
 public:
  // The size for marks_ is read from lines_ after the move into it, which works because members
  // are initialised in declaration order and lines_ is declared first.
  explicit Page(std::vector<Line> lines) : lines_(std::move(lines)), marks_(lines_.size(), 0) {
    byTop_.resize(lines_.size());
    for (size_t i = 0; i < lines_.size(); ++i) {
      byTop_[i] = i;
      tallest_ = std::max(tallest_, lines_[i].box.Height);
    }
    // Stable, so lines with the same top edge stay in page order. The boxes must not change after
    // this, since the lookups below rely on the sorting.
    std::stable_sort(byTop_.begin(), byTop_.end(),
                     [&](size_t a, size_t b) { return lines_[a].box.Y < lines_[b].box.Y; });
  }

  [[nodiscard]] const std::vector<Line>& lines() const { return lines_; }
  [[nodiscard]] const Line& operator[](size_t i) const { return lines_[i]; }
  [[nodiscard]] int64_t tallest() const { return tallest_; }

  // Calls visit(index) for every line whose top edge lies in [top, bottom], in top-edge order.
  template <typename Visit>
  void linesWithTopIn(int64_t top, int64_t bottom, Visit visit) const {
    // Binary search for the first line at or below top. If bottom is smaller than top, nothing is
    // visited.
    auto it = std::lower_bound(byTop_.begin(), byTop_.end(), top,
                               [&](size_t i, int64_t y) { return lines_[i].box.Y < y; });
    for (; it != byTop_.end() && lines_[*it].box.Y <= bottom; ++it) {
      visit(*it);
    }
  }

  // Marks the lines of the group and the current line as members, until the next call.
  void markMembers(const std::vector<size_t>& group, size_t current) {
    // Raising the generation makes all older marks stale at once, without clearing the vector for
    // each merge test.
    ++generation_;
    for (size_t index : group) {
      marks_[lines_[index].key] = generation_;
    }
    marks_[lines_[current].key] = generation_;
  }
  // Compares by key, so a duplicate of a member counts as a member too and cannot block a merge
  // with its own twin.
  [[nodiscard]] bool isMember(size_t index) const {
    return marks_[lines_[index].key] == generation_;
  }

 private:
  std::vector<Line> lines_;
  std::vector<size_t> byTop_;
  int64_t tallest_ = 0;
  std::vector<uint64_t> marks_;  // by key: the generation that marked it a member
  // Starts equal to the initial marks, so until the first markMembers call every line would test
  // as a member.
  uint64_t generation_ = 0;
};

// A paragraph in the making: indices into the page's lines, in the order they joined.
using Group = std::vector<size_t>;

// Lines with equal keys count as the same line in the merge-safety tests.
std::string ocrLineKey(const OCRBox& box, const std::string& text) {
  // The text goes last because it may contain colons itself; the four numbers before it cannot, so
  // two different lines never share a key.
  return fmt::format("{}:{}:{}:{}:{}", box.X, box.Y, box.Width, box.Height, text);
}

OCRBox unionPaddleLineBoxes(const Group& group, const Page& lines) {
  std::vector<OCRBox> boxes;
  boxes.reserve(group.size());
  for (size_t index : group) {
    boxes.push_back(lines[index].box);
  }
  return unionBoxes(boxes);
}

// Converts before dividing, so 10 / 4 gives 2.5 and not 2. A zero denominator is not caught here:
// callers rule it out or raise it to 1 first.
double Ratio(int64_t numerator, int64_t denominator) {
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

void recordParagraphMergeDiagnostic(std::vector<OCRParagraphMergeDiagnostic>* diagnostics,
                                    OCRParagraphMergeDiagnostic diagnostic) {
  if (diagnostics != nullptr) {
    diagnostics->push_back(std::move(diagnostic));
  }
}

// Takes each member as the upper line and the candidate as the one that follows, so direction
// matters: a box well above the members is no neighbour even when it is close.
bool paragraphCandidateNeighbor(const std::vector<OCRBox>& members, const OCRBox& candidate) {
  return std::any_of(members.begin(), members.end(), [&](const OCRBox& box) {
    return spatialParagraphPairAffinity(box, candidate).second;
  });
}

// The members are marked in the page.
bool narrowLineEntersCrowdedNeighborhood(const std::vector<OCRBox>& previous, const OCRBox& c,
                                         const Page& page) {
  // An empty list has no middle width to read below.
  if (previous.empty() || c.Width <= 0 || c.Height <= 0) {
    return false;
  }
  std::vector<int64_t> widths;
  widths.reserve(previous.size());
  for (const OCRBox& box : previous) {
    widths.push_back(box.Width);
  }
  // For an even count this is the upper of the two middle widths: 100 and 300 give 300. Only this
  // one position is needed, so a full sort is avoided.
  auto middle = widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2);
  std::nth_element(widths.begin(), middle, widths.end());
  int64_t typicalWidth = *middle;
  if (typicalWidth < 1 || Ratio(c.Width, typicalWidth) >= 0.35) {
    return false;
  }
  // A neighbour within a band of h = max(c.Height, o.Height) above or below: its top edge lies
  // within that band around c, counting the tallest line.
  const int64_t band = std::max(c.Height, page.tallest());
  bool crowded = false;
  // The range reaches two bands up because it is the top edge that is looked up: a neighbour
  // ending one band above c may start a further line height higher.
  page.linesWithTopIn(c.Y - 2 * band, c.Y + c.Height + band, [&](size_t index) {
    // The scan cannot be stopped from inside, so once a neighbour is found the remaining visits
    // return at once.
    if (crowded || page.isMember(index)) {
      return;
    }
    const OCRBox& o = page[index].box;
    int64_t h = std::max(c.Height, o.Height);
    // Lines starting near the same left edge do not count as crowding. For h = 20 the outsider
    // must start more than 40 away to the left or right, as in a separate column or a row of
    // controls.
    crowded = horizontalGap(c, o) <= 6 * h && verticalBandDistance(c, o) <= h &&
              std::abs(c.X - o.X) > 2 * h;
  });
  return crowded;
}

OCRParagraphMergeDiagnostic LineDiagnostic(const Line& previous, const Line& current,
                                           std::string_view reason) {
  OCRParagraphMergeDiagnostic d = mergeDiagnostic(previous.box, current.box, reason);
  d.PreviousText = previous.text;
  d.CurrentText = current.text;
  return d;
}

// Decides whether a line may join a group, reporting a refusal against the group's last line. An
// empty group accepts anything.
bool paragraphMergeSafe(const Group& group, size_t current, Page& page,
                        std::vector<OCRParagraphMergeDiagnostic>* diagnostics) {
  if (group.empty()) {
    return true;
  }
  const Line& line = page[current];
  const Line& last = page[group.back()];
  // Both checks below skip marked lines, so the marks must be set for this very group and line
  // before either runs.
  page.markMembers(group, current);
  std::vector<OCRBox> boxes;
  boxes.reserve(group.size() + 1);
  for (size_t index : group) {
    boxes.push_back(page[index].box);
  }

  // Here the boxes hold the group alone, so the candidate's own width does not distort the typical
  // width. With a single member there is no pattern of widths to compare against.
  if (group.size() >= 2 && narrowLineEntersCrowdedNeighborhood(boxes, line.box, page)) {
    recordParagraphMergeDiagnostic(diagnostics,
                                   LineDiagnostic(last, line, kMergeLayoutNeighborConflict));
    return false;
  }
  // From here on the candidate counts as a member: it widens the tentative box, and a line that
  // could follow it is not treated as foreign.
  boxes.push_back(line.box);
  OCRBox tentative = unionBoxes(boxes);
  // Only a line that overlaps the tentative box can intrude; of those, the first in page order
  // is reported.
  size_t intruder = page.lines().size();
  double intruderRatio = 0;
  // A line that starts more than the tallest height above the box ends before it, so it cannot
  // overlap and is left out of the range.
  page.linesWithTopIn(
      tentative.Y - page.tallest(), tentative.Y + tentative.Height, [&](size_t index) {
        const OCRBox& o = page[index].box;
        // Visits come by top edge, not page order, so a larger index than the one already found is
        // skipped and a smaller one replaces it. A line that could itself continue the paragraph
        // is no intruder, as it may join later.
        if (index > intruder || page.isMember(index) || ocrBoxIntersectionArea(tentative, o) == 0 ||
            paragraphCandidateNeighbor(boxes, o)) {
          return;
        }
        auto [intrudes, ratio] = foreignRegionIntrudes(tentative, boxes, o);
        if (intrudes) {
          intruder = index;
          intruderRatio = ratio;
        }
      });
  if (intruder < page.lines().size()) {
    const Line& other = page[intruder];
    OCRParagraphMergeDiagnostic d = LineDiagnostic(last, line, kMergeForeignRegionIntrusion);
    d.TentativeBox = tentative;
    d.ForeignText = other.text;
    d.ForeignBox = other.box;
    d.IntersectionRatio = intruderRatio;
    recordParagraphMergeDiagnostic(diagnostics, std::move(d));
    return false;
  }
  return true;
}

// Takes the lines in page order and compares each only with the last line of every group. A line
// joins at most one group and is never moved again, so the input order affects the result.
base::Result<std::vector<Group>> spatialParagraphsWithDiagnostics(
    const base::Context& ctx, Page& page, std::vector<OCRParagraphMergeDiagnostic>* diagnostics) {
  std::vector<Group> groups;
  for (size_t current = 0; current < page.lines().size(); ++current) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    // Points into groups, which is safe to hold because the vector grows only in the branch where
    // this is null.
    Group* best = nullptr;
    double bestScore = std::numeric_limits<double>::max();
    for (Group& group : groups) {
      auto [score, acceptable] =
          spatialParagraphPairAffinity(page[group.back()].box, page[current].box);
      // The strict comparison keeps the earliest group on a tie. The safety check comes last, as
      // it scans the page and records refusals; a line refused by one group can therefore leave a
      // diagnostic and still join another.
      if (acceptable && score < bestScore &&
          paragraphMergeSafe(group, current, page, diagnostics)) {
        best = &group;
        bestScore = score;
      }
    }
    if (best != nullptr) {
      best->push_back(current);
    } else {
      groups.push_back({current});
    }
  }
  return groups;
}

// Compares each member with the one that joined just before it and cuts between them. Breaks at
// positions 2 and 4 of five lines give the parts 0-1, 2-3 and 4, so no line is lost or repeated.
std::vector<Group> splitPaddleSemanticGroup(const Group& group, const Page& lines,
                                            std::vector<OCRParagraphMergeDiagnostic>* diagnostics) {
  if (group.size() < 2) {
    return {group};
  }
  std::vector<Group> parts;
  size_t start = 0;
  for (size_t i = 1; i < group.size(); ++i) {
    const Line& previous = lines[group[i - 1]];
    const Line& current = lines[group[i]];
    if (paddleSemanticBreak(previous.text, current.text, previous.box, current.box)) {
      recordParagraphMergeDiagnostic(diagnostics,
                                     LineDiagnostic(previous, current, kMergeSemanticBoundary));
      parts.emplace_back(group.begin() + static_cast<std::ptrdiff_t>(start),
                         group.begin() + static_cast<std::ptrdiff_t>(i));
      start = i;
    }
  }
  // The tail after the last break; without a break this is the whole group.
  parts.emplace_back(group.begin() + static_cast<std::ptrdiff_t>(start), group.end());
  return parts;
}

// Two independent signs mark a group as controls: a tall column of mainly short lines, or a short
// first line with scattered neighbours. The neighbourhood is measured around the first line only.
bool paddleUIGroup(const Group& group, const Page& lines) {
  if (group.empty()) {
    return false;
  }
  const OCRBox& b = lines[group.front()].box;
  std::string_view t = base::TrimSpace(lines[group.front()].text);
  // A first line without size or text gives nothing to measure, so the group is dissolved.
  if (b.Width <= 0 || b.Height <= 0 || t.empty()) {
    return true;
  }
  int64_t nearby = 0;
  int64_t aligned = 0;
  // Lines within three heights above or below: their top edges lie in that band around b.
  const int64_t band = 3 * std::max(b.Height, lines.tallest());
  lines.linesWithTopIn(b.Y - band - lines.tallest(), b.Y + b.Height + band, [&](size_t index) {
    const Line& other = lines[index];
    const OCRBox& o = other.box;
    // Keeps the first line, and any duplicate of it, from counting as its own neighbour.
    if (o == b && other.text == t) {
      return;
    }
    int64_t h = std::max(b.Height, o.Height);
    if (verticalBandDistance(b, o) <= 3 * h && horizontalGap(b, o) <= 8 * h) {
      ++nearby;
      // Either edge will do, so right-aligned columns count as aligned as well.
      if (std::abs(b.X - o.X) <= h || std::abs((b.X + b.Width) - (o.X + o.Width)) <= h) {
        ++aligned;
      }
    }
  });
  // At most 28 characters, counted as code points and not bytes, and at most four words.
  bool shortControl = base::RuneCount(t) < 29 && ocrWordCount(t) < 5;

  std::vector<double> heights;
  int64_t shortLines = 0;
  for (size_t index : group) {
    const Line& line = lines[index];
    if (line.box.Height > 0) {
      heights.push_back(static_cast<double>(line.box.Height));
    }
    std::string_view text = base::TrimSpace(line.text);
    if (base::RuneCount(text) < 37 && ocrWordCount(text) < 6) {
      ++shortLines;
    }
  }
  auto count = static_cast<int64_t>(group.size());
  // Integer form of "three quarters are short": four lines need three short ones, five need four.
  // The check for heights must come before the median, which cannot take an empty list. With a
  // median height of 20 the group has to span at least 70.
  bool tallDenseColumn = count >= 4 && !heights.empty() && 4 * shortLines >= 3 * count &&
                         static_cast<double>(unionPaddleLineBoxes(group, lines).Height) >=
                             3.5 * medianOCRMeasurements(heights);
  if (tallDenseColumn) {
    return true;
  }
  // Controls are close to others but rarely line up with them. With five lines nearby, 5 / 2 + 1 =
  // 3, so at most two may be aligned; more suggests a text column, which is kept whole.
  return shortControl && nearby >= 3 && aligned < nearby / 2 + 1;
}

// Splitting comes before the control test, so each part is judged alone and a heading or menu cut
// from running text does not break up the rest.
base::Result<std::vector<Group>> paddleSemanticGroups(
    const base::Context& ctx, Page& lines, std::vector<OCRParagraphMergeDiagnostic>* diagnostics) {
  QV_ASSIGN_OR_RETURN(const std::vector<Group> spatial,
                      spatialParagraphsWithDiagnostics(ctx, lines, diagnostics));
  std::vector<Group> groups;
  for (const Group& paragraph : spatial) {
    if (std::optional<base::Error> err = ctx.Err()) {
      return *err;
    }
    for (Group& part : splitPaddleSemanticGroup(paragraph, lines, diagnostics)) {
      if (paddleUIGroup(part, lines)) {
        // Each line becomes a paragraph of its own instead of being dropped.
        for (size_t index : part) {
          groups.push_back({index});
        }
      } else {
        groups.push_back(std::move(part));
      }
    }
  }
  return groups;
}

// Recognises a sentence running on: no closing mark before, a lower-case start after, similar
// heights and a tight fit.
bool paddleContinuationLine(std::string_view previousText, std::string_view currentText,
                            const OCRBox& p, const OCRBox& c, int64_t height, int64_t gap) {
  static constexpr std::string_view kSentenceEnd = ".!?:;";
  // Looks at the last byte only, which is enough for these ASCII marks: bytes of longer UTF-8
  // characters never equal them.
  if (!previousText.empty() && kSentenceEnd.find(previousText.back()) != std::string_view::npos) {
    return false;
  }
  size_t size = 0;
  if (currentText.empty() ||
      u_islower(static_cast<UChar32>(base::DecodeRune(currentText, 0, &size))) == 0) {
    return false;
  }
  int64_t minimumHeight = std::min(p.Height, c.Height);
  if (minimumHeight <= 0 || Ratio(height, minimumHeight) > 1.35) {
    return false;
  }
  // For a height of 24 the gap may be up to 8 and the left edges may differ by up to 24.
  // Overlapping lines have a negative gap and pass.
  return gap <= height / 3 && std::abs(p.X - c.X) <= height;
}

double MeanConfidence(double sum, size_t count) {
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

}  // namespace

// Rejected pairs carry the score 0, which would beat many real scores, so callers must look at the
// flag before comparing.
std::pair<double, bool> spatialParagraphPairAffinity(const OCRBox& p, const OCRBox& c) {
  int64_t height = std::max(p.Height, c.Height);
  int64_t minimumHeight = std::min(p.Height, c.Height);
  if (height <= 0 || minimumHeight <= 0 || Ratio(height, minimumHeight) > 1.45) {
    return {0, false};
  }
  int64_t gap = c.Y - (p.Y + p.Height);
  // A negative gap means overlap. With both heights at 24, the lines may overlap by 12 or lie up
  // to 20 apart; 21 gives 0.875 and fails.
  if (gap < -(minimumHeight / 2) || Ratio(gap, height) > 0.85) {
    return {0, false};
  }
  int64_t minimumWidth = std::min(p.Width, c.Width);
  int64_t maximumWidth = std::max(p.Width, c.Width);
  // Negative when the boxes lie side by side, hence the clamp to 0 in the ratio below.
  int64_t overlap = std::min(p.X + p.Width, c.X + c.Width) - std::max(p.X, c.X);
  double overlapRatio = Ratio(std::max<int64_t>(overlap, 0), std::max<int64_t>(1, minimumWidth));
  double widthRatio = Ratio(minimumWidth, std::max<int64_t>(1, maximumWidth));
  int64_t leftDifference = std::abs(p.X - c.X);
  // Rejects a narrow line set well inside the span of a wide one, or the reverse. For widths 300
  // and 100 at height 20 the left edges may differ by at most max(33, 40) = 40.
  if (overlapRatio >= 0.85 && widthRatio <= 0.55 &&
      leftDifference > std::max(minimumWidth / 3, 2 * height)) {
    return {0, false};
  }
  // The allowance grows with the wider line: a width of 320 at height 24 permits max(80, 72) = 80.
  if (leftDifference > std::max(maximumWidth / 4, 3 * height)) {
    return {0, false};
  }
  if (overlapRatio < 0.25 && leftDifference > height) {
    return {0, false};
  }
  // Same left edge, a gap of 4 at height 24 and full overlap give 0 + 0.167 - 0.25 = -0.083. Good
  // matches can thus be negative, which is why the search for the best group starts from the
  // largest double and not from 0.
  double score = Ratio(leftDifference, 4 * height) + Ratio(std::max<int64_t>(gap, 0), height) -
                 0.25 * overlapRatio;
  return {score, true};
}

bool paddleSemanticBreak(std::string_view previousText, std::string_view currentText,
                         const OCRBox& p, const OCRBox& c) {
  if (previousText.empty() || currentText.empty()) {
    return false;
  }
  int64_t previousWords = ocrWordCount(previousText);
  int64_t currentWords = ocrWordCount(currentText);
  int64_t height = std::max(p.Height, c.Height);
  int64_t gap = c.Y - (p.Y + p.Height);
  // Checked before the rules below, so a lower-case continuation stays attached even if the word
  // counts look like a heading or a closing line.
  if (paddleContinuationLine(previousText, currentText, p, c, height, gap)) {
    return false;
  }
  static constexpr std::u32string_view kBullets = U"•●○▪▫-";
  size_t size = 0;
  // A bullet always starts a new paragraph, whatever the spacing. The plain hyphen is in the list,
  // so a line beginning with a minus sign breaks as well.
  if (kBullets.find(base::DecodeRune(currentText, 0, &size)) != std::u32string_view::npos) {
    return true;
  }
  // The text steps back to the left. At height 24 the current line must start more than 36 further
  // left, with a gap above 12.
  if (p.X > c.X + (3 * height) / 2 && gap > height / 2) {
    return true;
  }
  // A short line followed by a long one, like a heading over its text. At height 30 the limit is
  // 60 / 5 = 12, so a gap of 12 does not break and 13 does.
  if (gap > (2 * height) / 5 && previousWords <= 5 && currentWords >= 6) {
    return true;
  }
  // The reverse case: a long line followed by a few words less than half as wide. A smaller gap
  // suffices here, 4 at height 24.
  return previousWords >= 6 && currentWords <= 4 && p.Width > 2 * c.Width && gap >= height / 5;
}

std::pair<bool, double> foreignRegionIntrudes(const OCRBox& t, const std::vector<OCRBox>& members,
                                              const OCRBox& f) {
  if (t.Width <= 0 || t.Height <= 0 || f.Width <= 0 || f.Height <= 0) {
    return {false, 0};
  }
  int64_t intersection = ocrBoxIntersectionArea(t, f);
  if (intersection == 0) {
    return {false, 0};
  }
  // Measured against the foreign box, not the tentative one, so a small box swallowed whole gives
  // 1 however large the paragraph is.
  double ratio = Ratio(intersection, f.Width * f.Height);
  if (ratio < 0.35) {
    return {false, ratio};
  }
  // A box that touches a member already overlaps the text itself, so it is not held against the
  // merge. The ratio is still returned.
  for (const OCRBox& member : members) {
    if (ocrBoxIntersectionArea(f, member) >= 1) {
      return {false, ratio};
    }
  }
  // The centre must also lie within the paragraph's height, edges included, so a line hanging
  // mainly above or below does not intrude.
  int64_t centerY = f.Y + f.Height / 2;
  return {centerY >= t.Y && centerY <= t.Y + t.Height, ratio};
}

OCRParagraphMergeDiagnostic mergeDiagnostic(const OCRBox& p, const OCRBox& c,
                                            std::string_view reason) {
  OCRParagraphMergeDiagnostic d;
  d.PreviousBox = p;
  d.CurrentBox = c;
  d.Reason = reason;
  d.LeftEdgeDelta = std::abs(p.X - c.X);
  // Negative when the lines overlap vertically.
  d.VerticalGap = c.Y - (p.Y + p.Height);
  int64_t smaller = std::min(p.Height, c.Height);
  // A height of 0 or less gives the ratio 0, which avoids a division by zero and cannot be
  // mistaken for a real ratio, as those are at least 1.
  d.LineHeightRatio = smaller < 1 ? 0 : Ratio(std::max(p.Height, c.Height), smaller);
  return d;
}

// Takes a copy because it sorts. The values 40, 10, 30 and 20 give (20 + 30) / 2 = 25.
double medianOCRMeasurements(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) {
    return values[middle];
  }
  return (values[middle - 1] + values[middle]) / 2;
}

// Works from the inside out: words first, then each line, then the paragraph. The lines keep their
// own block and paragraph numbers, so callers must set these to match the paragraph's, or the
// identifiers no longer nest.
void normalizeOCRParagraph(OCRParagraph& paragraph) {
  paragraph.ID = fmt::format("p{}-b{}-par{}", paragraph.Page, paragraph.Block, paragraph.Paragraph);
  double paragraphSum = 0;
  size_t paragraphWords = 0;
  for (OCRLine& line : paragraph.Lines) {
    // Must come before numbering and joining, since both follow the order of the words. Words with
    // the same left edge keep their order.
    std::stable_sort(line.Words.begin(), line.Words.end(),
                     [](const OCRWord& a, const OCRWord& b) { return a.Box.X < b.Box.X; });
    line.ID = fmt::format("p{}-b{}-par{}-l{}", line.Page, line.Block, line.Paragraph, line.Line);
    double lineSum = 0;
    int64_t number = 0;
    for (OCRWord& word : line.Words) {
      word.Page = line.Page;
      word.Block = line.Block;
      word.Paragraph = line.Paragraph;
      word.Line = line.Line;
      word.Word = ++number;
      word.ID = fmt::format("{}-w{}", line.ID, number);
      lineSum += word.Confidence;
    }
    line.Text = joinWords(line.Words);
    line.Confidence = MeanConfidence(lineSum, line.Words.size());
    line.Box = unionWordBoxes(line.Words);
    // Sums over words rather than lines, so long lines weigh more: one word at 90 and three at 50
    // give 240 / 4 = 60, not the 70 of the two line means.
    paragraphSum += lineSum;
    paragraphWords += line.Words.size();
  }
  // Reads the line texts, and the box below reads the line boxes, so both have to follow the loop.
  paragraph.Text = joinLines(paragraph.Lines);
  paragraph.Confidence = MeanConfidence(paragraphSum, paragraphWords);
  paragraph.Box = unionLineBoxes(paragraph.Lines);
}

std::vector<OCRParagraph> columnAwareParagraphOrder(std::vector<OCRParagraph> paragraphs) {
  if (paragraphs.size() < 2) {
    return paragraphs;
  }
  std::vector<int64_t> widths;
  widths.reserve(paragraphs.size());
  int64_t pageRight = 0;
  for (const OCRParagraph& paragraph : paragraphs) {
    widths.push_back(paragraph.Box.Width);
    pageRight = std::max(pageRight, paragraph.Box.X + paragraph.Box.Width);
  }
  std::sort(widths.begin(), widths.end());
  // Left edges at least this far apart mean different columns. Widths of 110, 160 and 320 on a
  // page reaching to 780 give max(160, 97) = 160; the eighth of the page keeps very narrow
  // paragraphs from splitting into too many columns.
  int64_t columnGap = std::max(widths[widths.size() / 2], pageRight / 8);
  // This order is not transitive, which std::sort requires. With a column gap of 150 and boxes at
  // (0, 30), (100, 20) and (200, 10), the second precedes the first and the third the second by
  // height, yet the first precedes the third by column. The result depends on the sequence of
  // comparisons, so another sorting method may change the page order.
  stableInsertionSort(paragraphs, [columnGap](const OCRParagraph& a, const OCRParagraph& b) {
    if (std::abs(a.Box.X - b.Box.X) >= columnGap) {
      return a.Box.X < b.Box.X;
    }
    return a.Box.Y < b.Box.Y || (a.Box.Y == b.Box.Y && a.Box.X < b.Box.X);
  });
  int64_t block = 0;
  for (OCRParagraph& paragraph : paragraphs) {
    // Replaces the numbers given before sorting. Each paragraph gets a block of its own, so the
    // paragraph number inside it stays 1.
    paragraph.Block = ++block;
    paragraph.Paragraph = 1;
    int64_t number = 0;
    for (OCRLine& line : paragraph.Lines) {
      line.Block = block;
      line.Paragraph = 1;
      line.Line = ++number;
    }
    // The identifiers contain the block and line numbers, so they have to be built again after
    // renumbering.
    normalizeOCRParagraph(paragraph);
  }
  return paragraphs;
}

base::Result<std::vector<OCRParagraph>> buildPaddleParagraphsWithDiagnostics(
    const base::Context& ctx, const std::vector<OCRWord>& words,
    std::vector<OCRParagraphMergeDiagnostic>* diagnostics) {
  std::vector<Line> lines;
  lines.reserve(words.size());
  std::unordered_map<std::string, size_t> keys;
  for (const OCRWord& word : words) {
    Line line;
    line.words = {word};
    line.box = unionWordBoxes(line.words);
    line.text = joinWords(line.words);
    // lines.size() is the index this line is about to get, so this must precede the push_back. For
    // a repeated key try_emplace keeps the first index, and the duplicate points back to it.
    line.key = keys.try_emplace(ocrLineKey(line.box, line.text), lines.size()).first->second;
    lines.push_back(std::move(line));
  }
  Page page(std::move(lines));
  QV_ASSIGN_OR_RETURN(const std::vector<Group> groups,
                      paddleSemanticGroups(ctx, page, diagnostics));
  std::vector<OCRParagraph> paragraphs;
  int64_t block = 0;
  for (const Group& group : groups) {
    OCRParagraph paragraph;
    paragraph.Page = 1;
    paragraph.Block = ++block;
    paragraph.Paragraph = 1;
    int64_t number = 0;
    for (size_t index : group) {
      OCRLine line;
      line.Page = 1;
      line.Block = block;
      line.Paragraph = 1;
      line.Line = ++number;
      line.Words = page[index].words;
      paragraph.Lines.push_back(std::move(line));
    }
    // Needed although the ordering step normalizes again: that step sorts by the boxes set here,
    // and it returns a single paragraph untouched.
    normalizeOCRParagraph(paragraph);
    paragraphs.push_back(std::move(paragraph));
  }
  return columnAwareParagraphOrder(std::move(paragraphs));
}

}  // namespace quorvanta::ocr
