// The typesetting font: one file, read and parsed once per cache, handing out faces at 72 dots
// per inch (one point is one pixel) with full hinting, one face per size in 1/64 points. All
// advances and metrics a face reports are 26.6 fixed-point pixels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "imaging/image.h"

namespace quorvanta::render {

// The kind of every error about the typesetting font (missing, unreadable, corrupt, or lacking
// a required character). The messages are shown to users and all contain the word "шрифт".
struct FontError {
  static constexpr base::ErrorKind kKind{"FontError"};
};

// Whether the error is, or wraps, a font error.
inline bool IsFontError(const base::Error& err) { return err.Is(FontError::kKind); }

// The ink bounds of a text in 26.6 pixels relative to the pen's start on the baseline, y down.
struct InkBounds {
  int64_t MinX = 0;
  int64_t MinY = 0;
  int64_t MaxX = 0;
  int64_t MaxY = 0;
};

// A colour of the drawer, non-premultiplied.
struct DrawColor {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;
};

struct fontLibrary;

// One size of the font. Its operations lock the face, so a face may be shared by threads.
class Face {
 public:
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The size key: the size in 1/64 points (also the face's scale in 26.6 pixels).
  [[nodiscard]] int64_t Key() const { return key_; }
  // Ascent and descent (both positive) and the recommended line height, 26.6.
  [[nodiscard]] int64_t Ascent() const { return ascent_; }
  [[nodiscard]] int64_t Descent() const { return descent_; }
  [[nodiscard]] int64_t Height() const { return height_; }

  // The advance of one character and whether the font has a glyph for it.
  bool GlyphAdvance(char32_t rune, int64_t* advance);
  // The advance of a text set on one line, kerning applied (invalid UTF-8 reads as U+FFFD).
  int64_t StringAdvance(std::string_view text);
  // The union of the glyph bounds at their pen positions; all zero for no ink. The text's
  // advance comes with it when asked for.
  InkBounds BoundString(std::string_view text, int64_t* advance = nullptr);
  // Draws the text in one colour over the picture (source-over through each glyph's grey
  // coverage), the pen starting at (penX, penY) in 26.6 picture coordinates.
  void DrawString(imaging::RGBAImage& target, DrawColor color, int64_t penX, int64_t penY,
                  std::string_view text);

 private:
  friend class fontCache;
  // 26.6 values of one glyph, bounds relative to the pen (kept small: every face holds a
  // table of them).
  struct glyph {
    int32_t advance = 0;
    int32_t minX = 0;
    int32_t minY = 0;
    int32_t maxX = 0;
    int32_t maxY = 0;
    uint32_t index = 0;
    bool loaded = false;
    bool found = false;
    [[nodiscard]] bool ink() const { return maxX > minX && maxY > minY; }
  };
  Face(std::shared_ptr<fontLibrary> library, void* face, int64_t key);
  const glyph& lookup(char32_t rune);
  int64_t kerning(uint32_t left, uint32_t right);

  std::shared_ptr<fontLibrary> library_;
  void* face_;  // FT_Face
  int64_t key_;
  int64_t ascent_ = 0;
  int64_t descent_ = 0;
  int64_t height_ = 0;
  bool hasKerning_ = false;
  std::mutex mu_;
  std::vector<glyph> low_;  // Latin, Greek and Cyrillic: characters below U+0500
  std::unordered_map<char32_t, glyph> high_;
  // Kerning of recent glyph pairs, direct-mapped by a hash of the pair.
  struct kernEntry {
    uint32_t left = ~0U;
    uint32_t right = ~0U;
    int32_t value = 0;
  };
  std::vector<kernEntry> kerning_;
};

// The largest size a face is made at: the font library's limit of 65,535 pixels per em. Larger
// sizes share its face (they would all measure alike), and sizes at or below 0 (and
// not-a-number) share the face of key 0, which the library makes at its smallest size.
inline constexpr double largestFaceSize = 65535;

// The size key of a size in points: the integer part of size × 64 + 0.5, held between 0 and
// the key of the largest face.
int64_t fontSizeKey(double size);

// How many faces a cache keeps at most: every quarter point of the default range of sizes and
// more. Beyond it the face used longest ago is dropped (its users keep it alive until they let
// it go), so a range of thousands of sizes cannot take the memory of thousands of faces.
inline constexpr size_t maximumCachedFaces = 256;

// The renderer's font: loaded on first use, once; a failed load stays failed.
class fontCache {
 public:
  explicit fontCache(std::string path);
  ~fontCache();
  fontCache(const fontCache&) = delete;
  fontCache& operator=(const fontCache&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Reads and parses the file the first time; every call returns that one result.
  base::Status load();
  // The face of a size, made and checked for "A" and "Я" once per size key while it stays
  // cached.
  base::Result<std::shared_ptr<Face>> face(double size);
  // How many faces are cached.
  size_t size();
  // Drops every cached face; later calls make faces anew.
  void close();

 private:
  std::string path_;
  std::once_flag once_;
  std::shared_ptr<fontLibrary> library_;  // absent when loading failed
  std::optional<base::Error> err_;
  std::mutex mu_;
  struct cachedFace {
    std::shared_ptr<Face> face;
    uint64_t used = 0;  // the value of uses_ at its last hand-out
  };
  std::map<int64_t, cachedFace> faces_;
  uint64_t uses_ = 0;
};

}  // namespace quorvanta::render
