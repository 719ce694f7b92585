/*
 * Copies a picture's RGBA bytes, row by row, into a newly allocated GdkPixbuf.
 */
#include "platform/linux/pixbuf.h"

#include <cstddef>
#include <cstring>

namespace quorvanta::platform::linux_x11 {

GdkPixbuf* PixbufOf(const imaging::RGBAImage& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.Width(), image.Height());
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < image.Height(); ++y) {
    // The pixbuf sets its own stride, so rows are copied singly; source coordinates start at
    // Bounds' minimum, and the cast widens the offset beyond int.
    std::memcpy(pixels + static_cast<ptrdiff_t>(y) * stride,
                image.At(image.Bounds.MinX, image.Bounds.MinY + y),
                static_cast<size_t>(image.Width()) * 4);
  }
  return pixbuf;
}

}  // namespace quorvanta::platform::linux_x11
