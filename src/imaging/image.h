// Pictures and masks in memory: 8-bit non-premultiplied RGBA pictures and 8-bit grey masks,
// each with its own bounds rectangle in picture coordinates (minimum corner inclusive, maximum
// corner exclusive; the bounds need not start at (0, 0)). Pixel (x, y) of a picture starts at
// (y - MinY) * Stride + (x - MinX) * 4 of its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvanta::imaging {

struct Point {
  int X = 0;
  int Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A rectangle of pixels: MinX <= x < MaxX, MinY <= y < MaxY.
struct Rect {
  int MinX = 0;
  int MinY = 0;
  int MaxX = 0;
  int MaxY = 0;

  static Rect FromSize(int width, int height) { return Rect{0, 0, width, height}; }

  [[nodiscard]] int Width() const { return MaxX - MinX; }
  [[nodiscard]] int Height() const { return MaxY - MinY; }
  // No width or no height.
  [[nodiscard]] bool Empty() const { return MinX >= MaxX || MinY >= MaxY; }
  [[nodiscard]] bool Contains(int x, int y) const {
    return x >= MinX && x < MaxX && y >= MinY && y < MaxY;
  }
  // The common part; the zero rectangle when there is none.
  [[nodiscard]] Rect Intersect(const Rect& other) const {
    Rect r{std::max(MinX, other.MinX), std::max(MinY, other.MinY), std::min(MaxX, other.MaxX),
           std::min(MaxY, other.MaxY)};
    return r.Empty() ? Rect{} : r;
  }
  // The smallest rectangle holding both; an empty side leaves the other.
  [[nodiscard]] Rect Union(const Rect& other) const {
    if (Empty()) {
      return other;
    }
    if (other.Empty()) {
      return *this;
    }
    return Rect{std::min(MinX, other.MinX), std::min(MinY, other.MinY), std::max(MaxX, other.MaxX),
                std::max(MaxY, other.MaxY)};
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// An 8-bit RGBA picture, not premultiplied.
struct RGBAImage {
  Rect Bounds;
  int Stride = 0;  // bytes per row
  std::vector<uint8_t> Pix;

  // A transparent black picture with these bounds (an empty rectangle gives no pixels).
  static RGBAImage New(const Rect& bounds) {
    RGBAImage image;
    if (!bounds.Empty()) {
      image.Bounds = bounds;
      image.Stride = bounds.Width() * 4;
      image.Pix.assign(static_cast<size_t>(image.Stride) * static_cast<size_t>(bounds.Height()), 0);
    }
    return image;
  }
  static RGBAImage New(int width, int height) { return New(Rect::FromSize(width, height)); }

  [[nodiscard]] int Width() const { return Bounds.Width(); }
  [[nodiscard]] int Height() const { return Bounds.Height(); }
  [[nodiscard]] bool Empty() const { return Bounds.Empty(); }
  [[nodiscard]] size_t Offset(int x, int y) const {
    return static_cast<size_t>(y - Bounds.MinY) * static_cast<size_t>(Stride) +
           static_cast<size_t>(x - Bounds.MinX) * 4;
  }
  // The first of the four bytes of (x, y); the position must lie inside the bounds.
  [[nodiscard]] uint8_t* At(int x, int y) { return Pix.data() + Offset(x, y); }
  [[nodiscard]] const uint8_t* At(int x, int y) const { return Pix.data() + Offset(x, y); }

  // A copy of the part inside the rectangle (clipped to the bounds); it keeps this picture's
  // coordinates, so its bounds are that part's rectangle.
  [[nodiscard]] RGBAImage SubImage(const Rect& r) const {
    RGBAImage part = New(Bounds.Intersect(r));
    const size_t row = static_cast<size_t>(part.Width()) * 4;
    for (int y = part.Bounds.MinY; y < part.Bounds.MaxY; ++y) {
      std::copy_n(At(part.Bounds.MinX, y), row, part.At(part.Bounds.MinX, y));
    }
    return part;
  }
};

// An 8-bit grey image, the form of every mask: a pixel is set when it is not 0, and writers
// set 255. A read outside the bounds is unset.
struct GrayImage {
  Rect Bounds;
  int Stride = 0;  // bytes per row
  std::vector<uint8_t> Pix;

  static GrayImage New(const Rect& bounds) {
    GrayImage image;
    if (!bounds.Empty()) {
      image.Bounds = bounds;
      image.Stride = bounds.Width();
      image.Pix.assign(static_cast<size_t>(image.Stride) * static_cast<size_t>(bounds.Height()), 0);
    }
    return image;
  }
  static GrayImage New(int width, int height) { return New(Rect::FromSize(width, height)); }

  [[nodiscard]] int Width() const { return Bounds.Width(); }
  [[nodiscard]] int Height() const { return Bounds.Height(); }
  [[nodiscard]] bool Empty() const { return Bounds.Empty(); }
  [[nodiscard]] size_t Offset(int x, int y) const {
    return static_cast<size_t>(y - Bounds.MinY) * static_cast<size_t>(Stride) +
           static_cast<size_t>(x - Bounds.MinX);
  }
  // The value at (x, y), 0 outside the bounds.
  [[nodiscard]] uint8_t Get(int x, int y) const {
    return Bounds.Contains(x, y) ? Pix[Offset(x, y)] : 0;
  }
  [[nodiscard]] bool IsSet(int x, int y) const { return Get(x, y) != 0; }
  // Writes the value when (x, y) lies inside the bounds.
  void Set(int x, int y, uint8_t value) {
    if (Bounds.Contains(x, y)) {
      Pix[Offset(x, y)] = value;
    }
  }
};

}  // namespace quorvanta::imaging
