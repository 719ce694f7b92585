/*
 * Decides which OCR regions describe the same piece of text, which reading of it to keep, and
 * which regions are noise. Regions are first turned into PreparedRegion values, which cache the
 * text forms and geometry and point back to the caller's regions, so those must stay alive and in
 * place meanwhile. Merging sorts these best first and compares each candidate with the regions
 * kept so far; filtering judges each region against the whole input list. The exported comparison
 * functions prepare their arguments anew on each call and then use the same internal helpers, so
 * loops should work on prepared values.
 */
#include "ocr/merge.h"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "ocr/recognize.h"

namespace quorvanta::ocr {

namespace {

bool IsSpace(char32_t rune) { return u_isUWhiteSpace(static_cast<UChar32>(rune)) != 0; }
bool IsLetter(char32_t rune) { return u_isalpha(static_cast<UChar32>(rune)) != 0; }
// u_isdigit accepts decimal digits of any script, but not fractions or superscripts.
bool IsDigit(char32_t rune) { return u_isdigit(static_cast<UChar32>(rune)) != 0; }
bool IsUpper(char32_t rune) { return u_isupper(static_cast<UChar32>(rune)) != 0; }
bool IsLower(char32_t rune) { return u_islower(static_cast<UChar32>(rune)) != 0; }
// This is the simple one-to-one case mapping, so lower-casing keeps the number of code points.
char32_t ToLower(char32_t rune) {
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(rune)));
}

// Calls fn for every code point of the text.
template <typename Fn>
void ForEachRune(std::string_view text, Fn&& fn) {
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 0;
    char32_t rune = base::DecodeRune(text, pos, &size);
    fn(rune);
    // The size must be at least 1 for malformed bytes too, or the loop would not end.
    pos += size;
  }
}

// A vowel, tested on the lower-case letter's base after canonical decomposition, so that
// accented vowels count as vowels; dotless i and the ligatures and slashed o are vowels too.
bool IsVowel(char32_t lower) {
  char32_t base = lower;
  // ASCII letters have no decomposition, so the lookup is skipped for them.
  if (lower >= 0x80) {
    UErrorCode status = U_ZERO_ERROR;
    static const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposition;
    // getDecomposition returns false for a character that does not decompose, and base then stays
    // the letter itself. For é it yields e plus a combining accent, and the first code point, e,
    // is what the switch tests.
    if (nfd != nullptr && nfd->getDecomposition(static_cast<UChar32>(lower), decomposition) &&
        !decomposition.isEmpty()) {
      base = static_cast<char32_t>(decomposition.char32At(0));
    }
  }
  switch (base) {
    case U'a':
    case U'e':
    case U'i':
    case U'o':
    case U'u':
    case U'y':
    case U'ı':
    case U'æ':
    case U'œ':
    case U'ø':
      return true;
    default:
      return false;
  }
}

// Digits and punctuation belong to the Common script and letters of other alphabets to their own,
// so none of them count. Because IsVowel includes y, y is not a consonant here.
bool IsLatinConsonant(char32_t rune) {
  UErrorCode status = U_ZERO_ERROR;
  if (uscript_getScript(static_cast<UChar32>(rune), &status) != USCRIPT_LATIN ||
      U_FAILURE(status)) {
    return false;
  }
  return !IsVowel(ToLower(rune));
}

// The forms of one text that the comparisons use, computed once per region.
struct PreparedText {
  std::string normalized;
  std::u32string runes;  // code points of normalized
  std::string comparable;
  // Counted in code points, since the UTF-8 string's size would count bytes.
  size_t comparableRunes = 0;
  // Repeated words stay in the list, so Similarity can match them one to one.
  std::vector<std::string> words;  // words of normalized, sorted
  std::vector<uint64_t> pairs;     // adjacent code-point pairs of normalized, sorted, unique
};

// Builds all forms from one pass over the text: the code points first, then the words, the UTF-8
// string and the pairs derived from them.
PreparedText Prepare(std::string_view text) {
  PreparedText p;
  bool pendingSpace = false;
  ForEachRune(text, [&](char32_t rune) {
    if (IsSpace(rune)) {
      // A space is only noted here and written before the next visible character. Leading and
      // trailing white space therefore vanish and runs collapse: "  A  b " becomes "a b".
      pendingSpace = !p.runes.empty();
      return;
    }
    if (pendingSpace) {
      p.runes.push_back(U' ');
      pendingSpace = false;
    }
    char32_t lower = ToLower(rune);
    p.runes.push_back(lower);
    // Spaces and punctuation are left out, so "No. 12" has the comparable form "no12".
    if (IsLetter(rune) || IsDigit(rune)) {
      base::AppendRune(p.comparable, lower);
      ++p.comparableRunes;
    }
  });
  std::string word;
  for (char32_t rune : p.runes) {
    if (rune == U' ') {
      p.words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is collected.
      word.clear();
    } else {
      base::AppendRune(word, rune);
    }
    base::AppendRune(p.normalized, rune);
  }
  if (!word.empty()) {
    p.words.push_back(std::move(word));
  }
  std::sort(p.words.begin(), p.words.end());
  for (size_t i = 1; i < p.runes.size(); ++i) {
    // The first code point fills the upper 32 bits and the second the lower, so each pair has its
    // own number. Spaces take part too; a text of fewer than two code points has no pairs.
    p.pairs.push_back((static_cast<uint64_t>(p.runes[i - 1]) << 32) | p.runes[i]);
  }
  std::sort(p.pairs.begin(), p.pairs.end());
  p.pairs.erase(std::unique(p.pairs.begin(), p.pairs.end()), p.pairs.end());
  return p;
}

bool ContainsForms(std::string_view container, std::string_view contained,
                   std::string_view comparableContainer, size_t comparableContainerRunes,
                   std::string_view comparableContained, size_t comparableContainedRunes) {
  // An empty contained text is found in every container, so callers that must not match on empty
  // text have to exclude it first.
  if (container.find(contained) != std::string_view::npos) {
    return true;
  }
  // The second test ignores spaces and punctuation, so "e-mail" contains "email". Both sides need
  // three letters or digits, which keeps very short texts from matching by chance.
  return comparableContainerRunes >= 3 && comparableContainedRunes >= 3 &&
         comparableContainer.find(comparableContained) != std::string_view::npos;
}

// ocrTextContains on the normalised texts.
bool Contains(const PreparedText& container, const PreparedText& contained) {
  return ContainsForms(container.normalized, contained.normalized, container.comparable,
                       container.comparableRunes, contained.comparable, contained.comparableRunes);
}

// Works in either direction, but two texts of which one is empty do not count as containing each
// other.
bool NormalizedContains(const PreparedText& a, const PreparedText& b) {
  if (a.normalized.empty() || b.normalized.empty()) {
    return false;
  }
  return Contains(a, b) || Contains(b, a);
}

double FuzzyContained(const PreparedText& a, const PreparedText& b) {
  // With equal lengths a is taken as the shorter, so swapping the arguments can then change the
  // result.
  const PreparedText& shorter = b.runes.size() < a.runes.size() ? b : a;
  const PreparedText& longer = &shorter == &a ? b : a;
  if (shorter.runes.size() < 3) {
    return 0;
  }
  size_t found = 0;
  for (size_t i = 1; i < shorter.runes.size(); ++i) {
    // Walks the text itself and not its list of unique pairs, so a repeated pair counts each time,
    // in line with the divisor. "hello" against "yellow" finds el, ll and lo but not he: 3 / 4 =
    // 0.75.
    uint64_t pair = (static_cast<uint64_t>(shorter.runes[i - 1]) << 32) | shorter.runes[i];
    if (std::binary_search(longer.pairs.begin(), longer.pairs.end(), pair)) {
      ++found;
    }
  }
  return static_cast<double>(found) / static_cast<double>(shorter.runes.size() - 1);
}

double Similarity(const PreparedText& a, const PreparedText& b) {
  if (a.words.empty() || b.words.empty()) {
    return 0;
  }
  size_t matches = 0;
  auto ia = a.words.begin();
  auto ib = b.words.begin();
  // Both lists are sorted, so one parallel walk finds the common words, and a repeated word
  // matches only as often as both texts have it. "the cat sat" and "the cat" give 2 * 2 / (3 + 2)
  // = 0.8.
  while (ia != a.words.end() && ib != b.words.end()) {
    if (*ia < *ib) {
      ++ia;
    } else if (*ib < *ia) {
      ++ib;
    } else {
      ++matches;
      ++ia;
      ++ib;
    }
  }
  return 2.0 * static_cast<double>(matches) / static_cast<double>(a.words.size() + b.words.size());
}

// A region with the forms that merging and filtering compare.
struct PreparedRegion {
  // Borrowed from the caller's vector, which must not be changed or destroyed while this is in
  // use.
  const paddleRegion* region;
  PreparedText text;
  double area;
  paddlePoint center;
  paddlePoint low;  // corners of the polygon's bounding rectangle
  paddlePoint high;
};

PreparedRegion PrepareRegion(const paddleRegion& region) {
  PreparedRegion p{&region,
                   Prepare(region.Text),
                   paddlePolygonArea(region.Polygon),
                   paddlePolygonCenter(region.Polygon),
                   region.Polygon[0],
                   region.Polygon[0]};
  // Starting from the first corner and widening gives the right rectangle whatever the order of
  // the corners.
  for (const paddlePoint& corner : region.Polygon) {
    p.low = {std::min(p.low.X, corner.X), std::min(p.low.Y, corner.Y)};
    p.high = {std::max(p.high.X, corner.X), std::max(p.high.Y, corner.Y)};
  }
  return p;
}

// The share of the smaller polygon's area inside the other; 0 when either has no area.
double PolygonOverlap(const PreparedRegion& a, const PreparedRegion& b) {
  double smaller = std::min(a.area, b.area);
  // This cheap test spares most distant pairs the polygon intersection, and the check on the area
  // prevents a division by zero.
  if (smaller <= 0 || a.high.X <= b.low.X || b.high.X <= a.low.X || a.high.Y <= b.low.Y ||
      b.high.Y <= a.low.Y) {
    return 0;  // disjoint bounding rectangles share no area
  }
  return polygonIntersectionArea(a.region->Polygon, b.region->Polygon) / smaller;
}

std::vector<PreparedRegion> PrepareRegions(const std::vector<paddleRegion>& regions) {
  std::vector<PreparedRegion> out;
  out.reserve(regions.size());
  for (const paddleRegion& region : regions) {
    out.push_back(PrepareRegion(region));
  }
  return out;
}

// Compares in strict order of importance: text length, word count, area, recognizer confidence,
// detector confidence. A complete tie is false both ways, as std::stable_sort requires of its
// comparison.
bool Better(const PreparedRegion& a, const PreparedRegion& b) {
  if (a.text.runes.size() != b.text.runes.size()) {
    return a.text.runes.size() > b.text.runes.size();
  }
  if (a.text.words.size() != b.text.words.size()) {
    return a.text.words.size() > b.text.words.size();
  }
  if (a.area != b.area) {
    return a.area > b.area;
  }
  if (a.region->RecognizerConfidence != b.region->RecognizerConfidence) {
    return a.region->RecognizerConfidence > b.region->RecognizerConfidence;
  }
  return a.region->DetectorConfidence > b.region->DetectorConfidence;
}

// Whether c should replace e once the two are known to match. The tests run from the most telling
// relation to the weakest, and the first that applies decides; Better settles the rest.
bool BetterMatch(const PreparedRegion& c, const PreparedRegion& e) {
  if (c.text.normalized == e.text.normalized) {
    return Better(c, e);
  }
  bool cContains = Contains(c.text, e.text);
  bool eContains = Contains(e.text, c.text);
  if (cContains != eContains) {
    const PreparedRegion& container = cContains ? c : e;
    const PreparedRegion& contained = cContains ? e : c;
    double ratio = static_cast<double>(container.text.runes.size()) /
                   static_cast<double>(std::max<size_t>(1, contained.text.runes.size()));
    // The container normally wins, as it holds more text. A contained text wins only if it is more
    // than half as long and clearly more confident: 6 against 10 code points is a ratio of 1.67,
    // and 0.95 against 0.80 exceeds the margin of 0.12.
    bool containedWins =
        ratio < 2 &&
        contained.region->RecognizerConfidence - container.region->RecognizerConfidence > 0.12;
    // Comparing addresses turns the winning region back into the answer to "is it c?".
    return (containedWins ? &contained : &container) == &c;
  }
  size_t rc = c.text.runes.size();
  size_t re = e.text.runes.size();
  const PreparedRegion& longer = rc >= re ? c : e;
  const PreparedRegion& shorter = rc >= re ? e : c;
  // A text at least three times as long that holds most of the other's character pairs, such as 12
  // code points against 4, wins if it was read with fair confidence, even when the short one
  // scores higher.
  if (std::max(rc, re) >= 3 * std::min(rc, re) &&
      FuzzyContained(longer.text, shorter.text) >= 0.68 &&
      longer.region->RecognizerConfidence >= 0.75) {
    return rc >= re;
  }
  // A smaller difference in confidence is not decisive and is left to Better, where longer text
  // counts before confidence.
  if (std::abs(c.region->RecognizerConfidence - e.region->RecognizerConfidence) >= 0.08) {
    return c.region->RecognizerConfidence > e.region->RecognizerConfidence;
  }
  return Better(c, e);
}

// The reason when the candidate matches the kept region, or empty.
std::string_view MatchReason(const PreparedRegion& e, const PreparedRegion& c) {
  // Every way of matching needs the polygons to overlap.
  double ratio = PolygonOverlap(e, c);
  // This is also the lowest overlap that the rules below accept, so returning here skips the text
  // comparisons without changing a result.
  if (ratio < 0.08) {
    return {};
  }
  double distance = std::hypot(e.center.X - c.center.X, e.center.Y - c.center.Y);
  const OCRBox& eb = e.region->Box;
  const OCRBox& cb = c.region->Box;
  // Tolerances grow with the lower of the two boxes, and the minimum of 1 keeps them above zero
  // for a flat box. Heights of 20 and 30 give a scale of 20: centres up to 50 apart, or bottom
  // edges up to 16 or 12 apart.
  double scale = static_cast<double>(std::max<int64_t>(1, std::min(eb.Height, cb.Height)));
  double baseline = static_cast<double>(std::abs((eb.Y + eb.Height) - (cb.Y + cb.Height)));
  // Two empty texts are equal as well, so overlapping regions without text can merge as
  // duplicates.
  bool sameText = e.text.normalized == c.text.normalized;
  bool contained = NormalizedContains(e.text, c.text) || FuzzyContained(e.text, c.text) >= 0.68;
  double similarity = Similarity(e.text, c.text);
  // The weaker the agreement of the texts, the stricter the position: equal text needs little
  // overlap, while contained or similar text must overlap about half and sit on nearly the same
  // baseline.
  bool match = (sameText && ratio >= 0.08 && distance <= 2.5 * scale) ||
               (contained && ratio >= 0.55 && baseline <= 0.8 * scale) ||
               (similarity >= 0.88 && ratio >= 0.45 && baseline <= 0.6 * scale);
  if (!match) {
    return {};
  }
  return sameText ? kReasonDuplicateRegion : kReasonFragmentOf;
}

struct TextCounts {
  size_t runes = 0;
  size_t letters = 0;
  size_t digits = 0;
  char32_t first = 0;
};

TextCounts CountText(std::string_view text) {
  TextCounts counts;
  ForEachRune(text, [&](char32_t rune) {
    if (counts.runes == 0) {
      counts.first = rune;
    }
    ++counts.runes;
    counts.letters += IsLetter(rune) ? 1 : 0;
    counts.digits += IsDigit(rune) ? 1 : 0;
  });
  return counts;
}

bool HasStrongerTextRelation(const std::vector<PreparedRegion>& regions, size_t i) {
  const PreparedRegion& own = regions[i];
  for (size_t j = 0; j < regions.size(); ++j) {
    const PreparedRegion& o = regions[j];
    if (j == i || o.region->RecognizerConfidence < own.region->RecognizerConfidence + 0.1) {
      continue;
    }
    // Either kind of overlap is enough; the neighbour is passed over only when both polygon and
    // box overlap fall short.
    if (PolygonOverlap(own, o) < 0.45 &&
        paddleBoxOverlapOverSmaller(own.region->Box, o.region->Box) < 0.35) {
      continue;
    }
    if (NormalizedContains(own.text, o.text) || FuzzyContained(own.text, o.text) >= 0.5 ||
        Similarity(own.text, o.text) >= 0.6) {
      return true;
    }
  }
  return false;
}

// Looks for a second, doubtful reading of the same place that came out as different text.
bool HasUnstableRecognition(const std::vector<PreparedRegion>& regions, size_t i) {
  const PreparedRegion& own = regions[i];
  const OCRBox& ob = own.region->Box;
  for (size_t j = 0; j < regions.size(); ++j) {
    const PreparedRegion& o = regions[j];
    const OCRBox& b = o.region->Box;
    if (j == i || o.text.normalized.empty() || o.text.normalized == own.text.normalized ||
        o.region->RecognizerConfidence >= 0.8 || paddleBoxOverlapOverSmaller(ob, b) < 0.72) {
      continue;
    }
    // The bottom edges may differ by half the taller height, rounded down: heights of 21 and 15
    // allow 10.
    if (std::abs((ob.Y + ob.Height) - (b.Y + b.Height)) <= std::max(ob.Height, b.Height) / 2) {
      return true;
    }
  }
  return false;
}

// Looks for a region without text that covers nearly the same box and that the detector rated at
// least 0.08 higher.
bool HasEmptyDetectorCopy(const std::vector<PreparedRegion>& regions, size_t i) {
  const paddleRegion& own = *regions[i].region;
  for (size_t j = 0; j < regions.size(); ++j) {
    const paddleRegion& o = *regions[j].region;
    if (j != i && regions[j].text.normalized.empty() &&
        o.DetectorConfidence >= own.DetectorConfidence + 0.08 &&
        paddleBoxOverlapOverSmaller(own.Box, o.Box) >= 0.8) {
      return true;
    }
  }
  return false;
}

bool SingleCharacterContext(const std::vector<PreparedRegion>& regions, size_t i) {
  const OCRBox& own = regions[i].region->Box;
  for (size_t j = 0; j < regions.size(); ++j) {
    if (j == i || regions[j].text.normalized.empty()) {
      continue;
    }
    const OCRBox& o = regions[j].region->Box;
    int64_t h = std::max(own.Height, o.Height);
    int64_t ownCenterX = own.X + own.Width / 2;
    int64_t ownCenterY = own.Y + own.Height / 2;
    int64_t otherCenterX = o.X + o.Width / 2;
    int64_t otherCenterY = o.Y + o.Height / 2;
    // A neighbour on the same line: for a taller height of 20, centres at most 20 apart vertically
    // and a gap of at most 100.
    if (std::abs(ownCenterY - otherCenterY) <= h && horizontalGap(own, o) <= 5 * h) {
      return true;
    }
    // A neighbour in the same column: for that height, centres at most 40 apart horizontally and a
    // vertical distance of at most 60.
    if (std::abs(ownCenterX - otherCenterX) <= 2 * h && verticalBandDistance(own, o) <= 3 * h) {
      return true;
    }
  }
  return false;
}

// Whether the region passes the noise filter.
bool Survives(const std::vector<PreparedRegion>& regions, size_t i) {
  const paddleRegion& region = *regions[i].region;
  std::string_view text = base::TrimSpace(region.Text);
  if (text.empty()) {
    return false;
  }
  double rec = region.RecognizerConfidence;
  double det = region.DetectorConfidence;
  int64_t w = region.Box.Width;
  int64_t h = region.Box.Height;
  TextCounts counts = CountText(text);
  bool single = counts.runes == 1;
  size_t alnum = counts.letters + counts.digits;

  // A lone character in a roughly square box may be a misread icon unless both confidences are
  // high. The limits round down, so a height of 21 gives widths from 15 to 31.
  bool iconLike =
      single && alnum <= 1 && (3 * h) / 4 <= w && w <= (3 * h) / 2 && (rec < 0.95 || det < 0.9);
  if (alnum == 0) {
    // One or two symbols without a letter or digit are dropped at any confidence; longer runs such
    // as "***" go on to the tests below.
    if (counts.runes < 3) {
      return false;
    }
  } else if (single) {
    // A narrow capital letter passes with less recognizer confidence than other lone characters
    // need.
    bool supportedLabel =
        IsUpper(counts.first) && !iconLike && rec >= 0.68 && det >= 0.78 && w <= (6 * h) / 5;
    // A lone digit passes even in an icon-like box if other text is near: at 0.93 in a square box
    // it is not strong, yet a neighbour in its row or column saves it. The neighbour scan comes
    // last, so it runs only when the cheaper tests hold.
    bool supportedTableValue =
        counts.digits == 1 && rec >= 0.92 && det >= 0.82 && SingleCharacterContext(regions, i);
    bool strong = rec >= 0.9 && det >= 0.78 && !iconLike;
    if (!supportedLabel && !supportedTableValue && !strong) {
      return false;
    }
  }
  if (alnum < 2 && counts.runes < 4 && rec < 0.55) {
    return false;
  }
  // A more confident related neighbour is not enough to reject a region; its own reading must also
  // be doubtful.
  if (HasStrongerTextRelation(regions, i) && (rec < 0.78 || paddleLexicallyImplausible(text))) {
    return false;
  }
  if (rec < 0.8 && HasUnstableRecognition(regions, i)) {
    return false;
  }
  // Each of these signs is weak alone, so all three are needed to reject the region.
  return !(rec < 0.65 && paddleLexicallyImplausible(text) && HasEmptyDetectorCopy(regions, i));
}

}  // namespace

int64_t ocrWordCount(std::string_view text) {
  int64_t words = 0;
  bool inWord = false;
  // Counts the change from white space to text, so leading, trailing and repeated spaces add
  // nothing.
  ForEachRune(text, [&](char32_t rune) {
    bool space = IsSpace(rune);
    if (!space && !inWord) {
      ++words;
    }
    inWord = !space;
  });
  return words;
}

std::string normalizedOCRText(std::string_view text) { return Prepare(text).normalized; }

std::string comparableOCRText(std::string_view text) { return Prepare(text).comparable; }

bool ocrTextContains(std::string_view container, std::string_view contained) {
  PreparedText a = Prepare(container);
  PreparedText b = Prepare(contained);
  // The first search uses the texts as given and so respects case; only the comparable forms
  // ignore it. "xAbc" contains "abc" through the second search, but "xAb" does not contain "ab",
  // which is too short for it.
  return ContainsForms(container, contained, a.comparable, a.comparableRunes, b.comparable,
                       b.comparableRunes);
}

bool normalizedTextContains(std::string_view a, std::string_view b) {
  return NormalizedContains(Prepare(a), Prepare(b));
}

double fuzzyContainedOCRText(std::string_view a, std::string_view b) {
  return FuzzyContained(Prepare(a), Prepare(b));
}

double paddleTextSimilarity(std::string_view a, std::string_view b) {
  return Similarity(Prepare(a), Prepare(b));
}

bool paddleLexicallyImplausible(std::string_view text) {
  text = base::TrimSpace(text);
  // Trimming comes first so that trailing spaces cannot hide the dots. The test is for three full
  // stops, not the single ellipsis character.
  if (text.size() >= 3 && text.substr(text.size() - 3) == "...") {
    return true;
  }
  bool implausible = false;
  size_t runLetters = 0;
  size_t consonants = 0;  // consonants directly before the current position
  char32_t previous = 0;
  auto endRun = [&] {
    // A run of six or more letters may not end in three consonants: "planks" is implausible, while
    // "banks" with five letters is not.
    if (runLetters >= 6 && consonants >= 3) {
      implausible = true;
    }
    runLetters = 0;
    consonants = 0;
    previous = 0;
  };
  ForEachRune(text, [&](char32_t rune) {
    if (!IsLetter(rune)) {
      endRun();
      return;
    }
    if (runLetters > 0 && IsLower(previous) && IsUpper(rune)) {
      implausible = true;
    }
    // A vowel or a letter of another script resets the count, so four Latin consonants must stand
    // directly together.
    consonants = IsLatinConsonant(rune) ? consonants + 1 : 0;
    if (consonants >= 4) {
      implausible = true;
    }
    ++runLetters;
    previous = rune;
  });
  // The last word has no character after it to close it, so its ending is checked here.
  endRun();
  return implausible;
}

bool betterPaddleRegion(const paddleRegion& a, const paddleRegion& b) {
  return Better(PrepareRegion(a), PrepareRegion(b));
}

bool betterPaddleMatch(const paddleRegion& candidate, const paddleRegion& existing) {
  return BetterMatch(PrepareRegion(candidate), PrepareRegion(existing));
}

paddleMergeResult mergePaddleRegionsDetailed(const std::vector<paddleRegion>& regions) {
  std::vector<PreparedRegion> ordered = PrepareRegions(regions);
  // Best first, so a kept region is usually the better one already. The stable sort leaves equal
  // regions in input order, which makes the result repeatable.
  std::stable_sort(ordered.begin(), ordered.end(), Better);

  paddleMergeResult result;
  // These point into ordered, which must not be changed or resized from here on.
  std::vector<const PreparedRegion*> kept;
  for (const PreparedRegion& candidate : ordered) {
    bool matched = false;
    // A reference to the slot, so that the assignment below replaces the kept region in place.
    for (const PreparedRegion*& existing : kept) {
      std::string_view reason = MatchReason(*existing, candidate);
      if (reason.empty()) {
        continue;
      }
      // Each match drops exactly one region, either the candidate or the one it replaces, which is
      // what keeps kept plus dropped equal to the input.
      ++result.Dropped;
      if (BetterMatch(candidate, *existing)) {
        // Must be recorded before the slot is overwritten, as existing still names the region
        // being dropped. A parent recorded earlier can itself be replaced later, so parents may
        // form a chain.
        result.Suppressed.push_back({*existing->region, *candidate.region, std::string(reason)});
        existing = &candidate;
      } else {
        result.Suppressed.push_back({*candidate.region, *existing->region, std::string(reason)});
      }
      matched = true;
      // Only the first matching region counts; a replacement is not compared with the other kept
      // regions again.
      break;
    }
    if (!matched) {
      kept.push_back(&candidate);
    }
  }
  result.Kept.reserve(kept.size());
  for (const PreparedRegion* region : kept) {
    result.Kept.push_back(*region->region);
  }
  return result;
}

paddleFilterResult filterNonSemanticPaddleRegions(const std::vector<paddleRegion>& regions) {
  // Every region is judged against the full input, so a rejected region still counts as a
  // neighbour and the order of the regions does not affect the verdicts.
  std::vector<PreparedRegion> prepared = PrepareRegions(regions);
  paddleFilterResult result;
  for (size_t i = 0; i < regions.size(); ++i) {
    (Survives(prepared, i) ? result.Kept : result.Rejected).push_back(regions[i]);
  }
  return result;
}

bool paddleRegionHasStrongerTextRelation(const std::vector<paddleRegion>& regions, size_t i) {
  // The index must be below regions.size(); neither this function nor the neighbour tests after it
  // check it.
  return HasStrongerTextRelation(PrepareRegions(regions), i);
}

bool paddleRegionHasUnstableRecognition(const std::vector<paddleRegion>& regions, size_t i) {
  return HasUnstableRecognition(PrepareRegions(regions), i);
}

bool paddleRegionHasEmptyDetectorCopy(const std::vector<paddleRegion>& regions, size_t i) {
  return HasEmptyDetectorCopy(PrepareRegions(regions), i);
}

bool paddleSingleCharacterContext(const std::vector<paddleRegion>& regions, size_t i) {
  return SingleCharacterContext(PrepareRegions(regions), i);
}

std::string paddleRegionReference(const paddleRegion& region) {
  return fmt::format("{}:{},{},{},{}", region.Pass, region.Box.X, region.Box.Y, region.Box.Width,
                     region.Box.Height);
}

OCRRegionDiagnostic paddleRegionDiagnostic(const paddleRegion& region, std::string_view reason) {
  bool accepted = reason == kReasonSemanticSource;
  OCRRegionDiagnostic d;
  d.Pass = region.Pass;
  d.Text = region.Text;
  d.Recognizer = region.Recognizer;
  // Diagnostics carry percentages, so 0.87 becomes 87.
  d.DetectorConfidence = region.DetectorConfidence * 100;
  d.RecognizerConfidence = region.RecognizerConfidence * 100;
  d.Box = region.Box;
  for (size_t k = 0; k < d.Polygon.size(); ++k) {
    d.Polygon[k] = {region.Polygon[k].X, region.Polygon[k].Y};
  }
  d.Recognized = !region.Text.empty();
  d.TextAccepted = accepted;
  // Tested on the region's fraction, not on the percentage just stored in the diagnostic.
  d.CleanupSafe = accepted && region.RecognizerConfidence >= 0.5;
  d.SemanticStatus = accepted ? kReasonSemanticSource : kStatusSuppressed;
  d.SemanticReason = reason;
  return d;
}

int64_t ocrBoxIntersectionArea(const OCRBox& a, const OCRBox& b) {
  int64_t w = std::min(a.X + a.Width, b.X + b.Width) - std::max(a.X, b.X);
  int64_t h = std::min(a.Y + a.Height, b.Y + b.Height) - std::max(a.Y, b.Y);
  // Checked before multiplying, since two negative extents would give a positive area. Boxes that
  // only touch have an extent of 0 and so no area.
  if (w < 0 || h < 0) {
    return 0;
  }
  return w * h;
}

double paddleBoxOverlapOverSmaller(const OCRBox& a, const OCRBox& b) {
  int64_t smaller = std::min(a.Width * a.Height, b.Width * b.Height);
  // Without this a box of no width or height would cause a division by zero. A small box wholly
  // inside a large one gives 1.
  if (smaller <= 0) {
    return 0;
  }
  return static_cast<double>(ocrBoxIntersectionArea(a, b)) / static_cast<double>(smaller);
}

// Boxes that overlap or touch horizontally have a gap of 0. One from 0 to 10 and one starting at
// 25 are 15 apart, in either argument order.
int64_t horizontalGap(const OCRBox& a, const OCRBox& b) {
  if (b.X > a.X + a.Width) {
    return b.X - (a.X + a.Width);
  }
  if (a.X > b.X + b.Width) {
    return a.X - (b.X + b.Width);
  }
  return 0;
}

// The same measure along the vertical axis, from the lower edge of one box to the upper edge of
// the other.
int64_t verticalBandDistance(const OCRBox& a, const OCRBox& b) {
  if (b.Y > a.Y + a.Height) {
    return b.Y - (a.Y + a.Height);
  }
  if (a.Y > b.Y + b.Height) {
    return a.Y - (b.Y + b.Height);
  }
  return 0;
}

double paddlePolygonArea(const paddlePolygon& polygon) {
  double sum = 0;
  for (size_t i = 0; i < polygon.size(); ++i) {
    const paddlePoint& p = polygon[i];
    // The remainder joins the last corner to the first, closing the outline. The corners must
    // follow the outline, but the direction is free because the sign is dropped below.
    const paddlePoint& q = polygon[(i + 1) % polygon.size()];
    sum += p.X * q.Y - q.X * p.Y;
  }
  return std::abs(sum) / 2;
}

paddlePoint paddlePolygonCenter(const paddlePolygon& polygon) {
  paddlePoint center;
  for (const paddlePoint& p : polygon) {
    center.X += p.X;
    center.Y += p.Y;
  }
  center.X /= static_cast<double>(polygon.size());
  center.Y /= static_cast<double>(polygon.size());
  return center;
}

}  // namespace quorvanta::ocr
