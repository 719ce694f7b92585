/*
 * Turns one font file into sized FreeType faces that measure and draw text. The cache reads and
 * checks the file once, then opens a face per size key over the same bytes in memory. Measuring
 * and drawing walk the text alike, through the glyph table and the kerning table, so widths and
 * pen positions agree. Every face shares ownership of the library and bytes, and so outlives its
 * cache. The cache's lock is taken before a library or face lock, never after one.
 */
#include "render/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "render/geometry.h"

namespace quorvanta::render {

// The FreeType library of one cache and the font's bytes, which its faces read. FreeType wants
// face creation and destruction on one library serialised.
struct fontLibrary {
  FT_Library library = nullptr;
  // Faces opened from memory read these bytes for as long as they live, so the string must not
  // change once a face exists.
  std::string bytes;
  std::mutex mu;

  fontLibrary() = default;
  fontLibrary(const fontLibrary&) = delete;
  fontLibrary& operator=(const fontLibrary&) = delete;
  ~fontLibrary() {
    // Still null when initialisation failed, and then there is nothing to release. Otherwise the
    // last owner has gone, so no Face is left that uses the library.
    if (library != nullptr) {
      FT_Done_FreeType(library);
    }
  }
};

namespace {

// Characters below this index a plain vector: 0x500 is 1,280 entries in every face, used or not.
// Raising it costs memory for each cached size.
constexpr char32_t kLowGlyphs = 0x500;
constexpr size_t kKernSlots = 1024;
constexpr const char* kFontPrefix = "Не удалось создать итоговое изображение: ";

base::Error fontError(std::string message) {
  return base::Error::Typed(FontError{}, std::move(message));
}

std::string freetypeMessage(FT_Error code) {
  // FreeType returns null here when it was built without error texts. The code is then shown in
  // hex, such as 0x02 for 2.
  if (const char* text = FT_Error_String(code); text != nullptr) {
    return text;
  }
  return fmt::format("FreeType error {:#04x}", code);
}

// The cause goes in twice: its text into the message for the user, the error itself as the cause
// for callers that inspect it.
base::Error corruptFont(const base::Error& cause) {
  return base::Error::Typed(FontError{},
                            fmt::format("{}файл шрифта повреждён: {}", kFontPrefix, cause), cause);
}

FT_Face ftFace(void* face) { return static_cast<FT_Face>(face); }

// Reads a regular file whole; false for any failure.
bool readWholeFile(const std::string& path, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  // A directory can be opened for reading, so the file type is checked before any byte is read.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has failed at nothing and is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // Zero is the end of the file and means success. A negative count is a real error, and the
      // output may then hold part of the file.
      ok = n == 0;
      break;
    }
    out->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace

int64_t fontSizeKey(double size) {
  // Rounds to the nearest 1/64 point: 12.26 × 64 + 0.5 = 785.14, so the key is 785.
  const double key = std::floor(size * 64 + 0.5);
  // Written as a negation so that not-a-number, which fails every comparison, also gives 0.
  if (!(key > 0)) {
    return 0;
  }
  // The limit is applied before the cast, because converting a double beyond the range of int64_t
  // is undefined. The largest key is 65535 × 64 = 4,194,240.
  return static_cast<int64_t>(std::min(key, largestFaceSize * 64));
}

// Takes ownership of a face whose size is already set, since the metrics read here belong to that
// size.
Face::Face(std::shared_ptr<fontLibrary> library, void* face, int64_t key)
    : library_(std::move(library)), face_(face), key_(key), low_(kLowGlyphs), kerning_(kKernSlots) {
  const FT_Size_Metrics& metrics = ftFace(face_)->size->metrics;
  ascent_ = metrics.ascender;
  // FreeType gives the descender as a negative distance below the baseline; the sign is turned to
  // make it positive.
  descent_ = -metrics.descender;
  height_ = metrics.height;
  hasKerning_ = FT_HAS_KERNING(ftFace(face_));
}

Face::~Face() {
  // The guard ends with this body, before the members are destroyed, so the mutex is free again if
  // this face held the last reference to the library.
  std::lock_guard<std::mutex> lock(library_->mu);
  FT_Done_Face(ftFace(face_));
}

// The caller must hold the face's lock, as a first lookup fills the table. The reference stays
// valid through later lookups: the vector is never resized, and an unordered_map keeps its
// elements in place as it grows.
const Face::glyph& Face::lookup(char32_t rune) {
  glyph* g = rune < kLowGlyphs ? &low_[rune] : &high_[rune];
  if (g->loaded) {
    return *g;
  }
  // Set before the work, so a glyph that fails to load is remembered with no advance and no ink,
  // not tried again each time.
  g->loaded = true;
  // A character that is invisible by nature (the soft hyphen, zero-width spaces and joiners,
  // variation selectors) is set as nothing: no advance, no ink, and present in every font. The
  // font's own glyph would draw the soft hyphen as a visible hyphen.
  if (u_hasBinaryProperty(static_cast<UChar32>(rune), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
    g->found = true;
    return *g;
  }
  FT_Face face = ftFace(face_);
  // Index 0 is the font's glyph for missing characters. It is still loaded, so an unknown
  // character takes up that glyph's space while being reported as not found.
  g->index = FT_Get_Char_Index(face, rune);
  g->found = g->index != 0;
  if (FT_Load_Glyph(face, g->index, FT_LOAD_DEFAULT) == 0) {
    const FT_Glyph_Metrics& m = face->glyph->metrics;
    g->advance = static_cast<int32_t>(face->glyph->advance.x);
    // The bearing counts up from the baseline while these bounds count down. A bearing of 640 with
    // a height of 832 gives minY -640 and maxY 192, three pixels below the baseline.
    if (m.width > 0 && m.height > 0) {
      g->minX = static_cast<int32_t>(m.horiBearingX);
      g->minY = static_cast<int32_t>(-m.horiBearingY);
      g->maxX = static_cast<int32_t>(m.horiBearingX + m.width);
      g->maxY = static_cast<int32_t>(m.height - m.horiBearingY);
    }
  }
  return *g;
}

int64_t Face::kerning(uint32_t left, uint32_t right) {
  if (!hasKerning_) {
    return 0;
  }
  const uint64_t pair = (static_cast<uint64_t>(left) << 32) | right;
  // Pairs that hash alike share a slot and replace each other, so both indices are compared before
  // the value is trusted. A collision costs another FreeType call, never a wrong value.
  kernEntry& slot = kerning_[((pair * 0x9E3779B97F4A7C15ULL) >> 40) % kKernSlots];
  if (slot.left != left || slot.right != right) {
    FT_Vector delta{0, 0};
    if (FT_Get_Kerning(ftFace(face_), left, right, FT_KERNING_DEFAULT, &delta) != 0) {
      // A failed query counts as no kerning and is stored like any other result.
      delta.x = 0;
    }
    slot = {left, right, static_cast<int32_t>(delta.x)};
  }
  return slot.value;
}

bool Face::GlyphAdvance(char32_t rune, int64_t* advance) {
  std::lock_guard<std::mutex> lock(mu_);
  const glyph& g = lookup(rune);
  *advance = g.advance;
  return g.found;
}

int64_t Face::StringAdvance(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t advance = 0;
  // A separate flag is needed because 0 is a real glyph index and cannot stand for "no previous
  // glyph".
  bool first = true;
  uint32_t previous = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    const glyph& g = lookup(base::DecodeRune(text, pos, &size));
    pos += size;
    if (!first) {
      advance += kerning(previous, g.index);
    }
    advance += g.advance;
    previous = g.index;
    first = false;
  }
  return advance;
}

InkBounds Face::BoundString(std::string_view text, int64_t* advance) {
  std::lock_guard<std::mutex> lock(mu_);
  InkBounds bounds;
  bool any = false;
  int64_t pen = 0;
  bool first = true;
  uint32_t previous = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    const glyph& g = lookup(base::DecodeRune(text, pos, &size));
    pos += size;
    if (!first) {
      pen += kerning(previous, g.index);
    }
    if (g.ink()) {
      // Only x moves with the pen; y is already relative to the shared baseline.
      InkBounds b{pen + g.minX, g.minY, pen + g.maxX, g.maxY};
      // The first inked glyph replaces the zeros. Merging with them would pull the origin into the
      // bounds, turning a MinX of 64 into 0.
      if (!any) {
        bounds = b;
        any = true;
      } else {
        bounds.MinX = std::min(bounds.MinX, b.MinX);
        bounds.MinY = std::min(bounds.MinY, b.MinY);
        bounds.MaxX = std::max(bounds.MaxX, b.MaxX);
        bounds.MaxY = std::max(bounds.MaxY, b.MaxY);
      }
    }
    pen += g.advance;
    previous = g.index;
    first = false;
  }
  if (advance != nullptr) {
    *advance = pen;
  }
  return bounds;
}

void Face::DrawString(imaging::RGBAImage& target, DrawColor color, int64_t penX, int64_t penY,
                      std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  FT_Face face = ftFace(face_);
  const imaging::Rect& clip = target.Bounds;
  const float srcAlpha = static_cast<float>(color.A) / 255.0F;
  const float src[3] = {static_cast<float>(color.R), static_cast<float>(color.G),
                        static_cast<float>(color.B)};
  // Pen positions anywhere in the range of int64_t: the arithmetic holds at its limits, and a
  // glyph whose bounds miss the picture is not rendered.
  const int64_t baseline = saturatingAdd(penY, 32) >> 6;
  bool first = true;
  uint32_t previous = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 1;
    const glyph& g = lookup(base::DecodeRune(text, pos, &size));
    pos += size;
    if (!first) {
      penX = saturatingAdd(penX, kerning(previous, g.index));
    }
    previous = g.index;
    first = false;
    const int64_t advance = g.advance;
    // Tested on the stored bounds, before any rendering. The extra pixel on each side allows for
    // the rounding of the pen and of the glyph's edges.
    const bool outside = saturatingAdd(penX, g.maxX) >> 6 < clip.MinX - 1 ||
                         saturatingAdd(penX, g.minX) >> 6 > clip.MaxX + 1 ||
                         saturatingAdd(baseline, (g.maxY >> 6) + 1) < clip.MinY - 1 ||
                         saturatingAdd(baseline, (g.minY >> 6) - 1) > clip.MaxY + 1;
    // The order matters: rendering happens only for glyphs with ink near the picture. A glyph
    // skipped for any of these reasons still moves the pen, so those after it keep their places.
    if (!g.ink() || outside ||
        FT_Load_Glyph(face, g.index, FT_LOAD_DEFAULT | FT_LOAD_RENDER) != 0 ||
        face->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) {
      penX = saturatingAdd(penX, advance);
      continue;
    }
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    // Only the bitmap's position is rounded. The pen keeps its fraction, so rounding errors do not
    // add up along the line.
    const int64_t left = saturatingAdd(saturatingAdd(penX, 32) >> 6, face->glyph->bitmap_left);
    const int64_t top = saturatingSub(baseline, face->glyph->bitmap_top);
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int64_t y = saturatingAdd(top, row);
      if (y < clip.MinY || y >= clip.MaxY) {
        continue;
      }
      // Rows are stepped by the pitch, which may differ from the width because of padding.
      const unsigned char* coverage = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
      for (unsigned col = 0; col < bitmap.width; ++col) {
        const int64_t x = saturatingAdd(left, col);
        // The clip test comes before the casts to int and the pixel access, which need coordinates
        // inside the picture.
        if (coverage[col] == 0 || x < clip.MinX || x >= clip.MaxX) {
          continue;
        }
        uint8_t* px = target.At(static_cast<int>(x), static_cast<int>(y));
        const float a = srcAlpha * static_cast<float>(coverage[col]) / 255.0F;
        const float dstAlpha = static_cast<float>(px[3]) / 255.0F;
        // Source-over with non-premultiplied colours. Red 200 at coverage 128 over opaque 255
        // gives 200 × 0.502 + 255 × 0.498, about 227.4, stored as 227.
        const float outAlpha = a + dstAlpha * (1 - a);
        // Nothing visible results, and the division below would be by zero. This happens with a
        // fully transparent colour over a transparent pixel.
        if (outAlpha <= 0) {
          continue;
        }
        for (int c = 0; c < 3; ++c) {
          const float value =
              (src[c] * a + static_cast<float>(px[c]) * dstAlpha * (1 - a)) / outAlpha;
          px[c] = static_cast<uint8_t>(std::clamp(value + 0.5F, 0.0F, 255.0F));
        }
        px[3] = static_cast<uint8_t>(std::clamp(outAlpha * 255.0F + 0.5F, 0.0F, 255.0F));
      }
    }
    penX = saturatingAdd(penX, advance);
  }
}

fontCache::fontCache(std::string path) : path_(std::move(path)) {}

fontCache::~fontCache() { close(); }

base::Status fontCache::load() {
  // Threads arriving during the first load wait for it. The error and library are written only in
  // here, so they can be read afterwards without a lock.
  std::call_once(once_, [this] {
    std::string bytes;
    if (!readWholeFile(path_, &bytes)) {
      err_ = fontError(fmt::format("{}файл шрифта bin/fonts/regular.ttf не найден", kFontPrefix));
      return;
    }
    auto library = std::make_shared<fontLibrary>();
    // The bytes must reach their final place before a face is opened over them.
    library->bytes = std::move(bytes);
    if (FT_Error code = FT_Init_FreeType(&library->library); code != 0) {
      library->library = nullptr;
      err_ = corruptFont(base::Error(freetypeMessage(code)));
      return;
    }
    // Opened only to check the file, then closed; the faces handed out are made later. No lock is
    // needed, as no other thread can see this library yet.
    FT_Face face = nullptr;
    FT_Error code = FT_New_Memory_Face(library->library,
                                       reinterpret_cast<const FT_Byte*>(library->bytes.data()),
                                       static_cast<FT_Long>(library->bytes.size()), 0, &face);
    if (code != 0) {
      err_ = corruptFont(base::Error(freetypeMessage(code)));
      return;
    }
    // Read before the face is released, because the macro looks inside it. FreeType also opens
    // other kinds of font, which are refused here.
    const bool sfnt = FT_IS_SFNT(face);
    FT_Done_Face(face);
    if (!sfnt) {
      err_ = corruptFont(base::Error("not a TrueType or OpenType font"));
      return;
    }
    // Published only after every check has passed, so a failed load leaves the pointer empty.
    library_ = std::move(library);
  });
  if (err_) {
    return *err_;
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Face>> fontCache::face(double size) {
  QV_RETURN_IF_ERROR(load());
  const int64_t key = fontSizeKey(size);
  // Held while the face is made, so two threads asking for one new size do not both build it.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = faces_.find(key); it != faces_.end()) {
    it->second.used = ++uses_;
    return it->second.face;
  }
  FT_Face raw = nullptr;
  {
    // Ends with its block, before a Face exists. Destroying a rejected Face takes this same lock
    // and would otherwise deadlock.
    std::lock_guard<std::mutex> libraryLock(library_->mu);
    FT_Error code = FT_New_Memory_Face(library_->library,
                                       reinterpret_cast<const FT_Byte*>(library_->bytes.data()),
                                       static_cast<FT_Long>(library_->bytes.size()), 0, &raw);
    if (code == 0) {
      // A width of 0 means the same as the height. At 72 dots per inch a key of 784 is 12.25
      // points and 12.25 pixels.
      code = FT_Set_Char_Size(raw, 0, static_cast<FT_F26Dot6>(key), 72, 72);
      if (code != 0) {
        // No Face owns the raw handle yet, so it has to be released by hand.
        FT_Done_Face(raw);
      }
    }
    if (code != 0) {
      return corruptFont(base::Error(freetypeMessage(code)));
    }
  }
  auto made = std::shared_ptr<Face>(new Face(library_, raw, key));
  // A face that fails here is dropped and not cached, and the load result is untouched, so the
  // next call makes the check again.
  for (char32_t required : {U'A', U'Я'}) {
    int64_t advance = 0;
    if (!made->GlyphAdvance(required, &advance)) {
      std::string shown;
      base::AppendRune(shown, required);
      return fontError(
          fmt::format("{}шрифт не содержит обязательный символ '{}'", kFontPrefix, shown));
    }
  }
  // Makes room before inserting, so the map never exceeds its limit. The hand-out counter orders
  // the faces by last use, and the smallest value goes.
  if (faces_.size() >= maximumCachedFaces) {
    auto oldest = std::min_element(faces_.begin(), faces_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    faces_.erase(oldest);
  }
  faces_.emplace(key, cachedFace{made, ++uses_});
  return made;
}

size_t fontCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return faces_.size();
}

void fontCache::close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps the library and the load result, so later faces are made without reading the file again.
  faces_.clear();
}

}  // namespace quorvanta::render
