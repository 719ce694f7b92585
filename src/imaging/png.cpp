// PNG through libpng. libpng reports errors by longjmp: every function that calls into it keeps
// its state in one record made before setjmp, and the steps that may jump hold only trivially
// destructible locals.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>

#include "imaging/codec_internal.h"

namespace quorvanta::imaging {
namespace {

// Shared by reading and writing: where a jump lands and the message it carries.
struct pngErrors {
  std::jmp_buf jump;
  char message[256] = {};
};

void pngFail(png_structp png, png_const_charp message) {
  auto* errors = static_cast<pngErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->message, sizeof(errors->message), "%s", message);
  std::longjmp(errors->jump, 1);  // NOLINT(cert-err52-cpp): libpng's way of reporting errors
}

// Warnings (ancillary chunks with bad checksums, unknown chunks) never reach standard error.
void pngQuiet(png_structp /*png*/, png_const_charp /*message*/) {}

struct pngRead {
  pngErrors errors;
  std::span<const uint8_t> data;
  size_t offset = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  Header header;
  RGBAImage* pixels = nullptr;  // null: the header only
  std::vector<png_bytep> rows;

  pngRead() = default;
  pngRead(const pngRead&) = delete;
  pngRead& operator=(const pngRead&) = delete;
  ~pngRead() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

void pngReadData(png_structp png, png_bytep out, size_t length) {
  auto* read = static_cast<pngRead*>(png_get_io_ptr(png));
  if (read->data.size() - read->offset < length) {
    png_error(png, "unexpected end of data");
  }
  std::memcpy(out, read->data.data() + read->offset, length);
  read->offset += length;
}

void pngReadSteps(pngRead& r) {
  png_set_read_fn(r.png, &r, pngReadData);
  // libpng's own size limits lie far below what a PNG may declare; the header reports the
  // declared size and callers decide.
  png_set_user_limits(r.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_read_info(r.png, r.info);
  r.header = {Format::kPNG, png_get_image_width(r.png, r.info),
              png_get_image_height(r.png, r.info)};
  if (r.pixels == nullptr) {
    return;
  }
  // Palette, grey and low bit depths become 8-bit RGB, a tRNS chunk becomes alpha, 16-bit
  // samples keep their high byte, and pictures without alpha get an opaque one.
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  const auto width = static_cast<int>(r.header.Width);
  const auto height = static_cast<int>(r.header.Height);
  if (png_get_rowbytes(r.png, r.info) != static_cast<size_t>(width) * 4) {
    png_error(r.png, "unexpected PNG row layout");
  }
  *r.pixels = RGBAImage::New(width, height);
  r.rows.resize(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    r.rows[static_cast<size_t>(y)] = r.pixels->At(0, y);
  }
  png_read_image(r.png, r.rows.data());
}

// Reads the header, and the pixels into *pixels when it is given.
base::Result<Header> readPNG(std::span<const uint8_t> data, RGBAImage* pixels) {
  pngRead r;
  r.data = data;
  r.pixels = pixels;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.errors, pngFail, pngQuiet);
  if (r.png == nullptr) {
    return base::Error("out of memory");
  }
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) {
    return base::Error("out of memory");
  }
  if (setjmp(r.errors.jump) != 0) {  // NOLINT(cert-err52-cpp)
    if (pixels != nullptr) {
      *pixels = RGBAImage();
    }
    return base::Error(r.errors.message);
  }
  pngReadSteps(r);
  return r.header;
}

struct pngWrite {
  pngErrors errors;
  const RGBAImage* image = nullptr;
  base::ByteWriter* out = nullptr;
  std::optional<base::Error> writeError;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t> row;

  pngWrite() = default;
  pngWrite(const pngWrite&) = delete;
  pngWrite& operator=(const pngWrite&) = delete;
  ~pngWrite() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

void pngWriteData(png_structp png, png_bytep data, size_t length) {
  auto* w = static_cast<pngWrite*>(png_get_io_ptr(png));
  if (!writeAll(*w->out, data, length, w->writeError)) {
    png_error(png, "write failed");
  }
}

void pngFlush(png_structp /*png*/) {}

bool opaque(const RGBAImage& image) {
  for (int y = image.Bounds.MinY; y < image.Bounds.MaxY; ++y) {
    const uint8_t* p = image.At(image.Bounds.MinX, y);
    for (int x = 0; x < image.Width(); ++x) {
      if (p[x * 4 + 3] != 0xFF) {
        return false;
      }
    }
  }
  return true;
}

void pngWriteSteps(pngWrite& w) {
  const RGBAImage& image = *w.image;
  const bool rgb = opaque(image);
  const int channels = rgb ? 3 : 4;
  png_set_write_fn(w.png, &w, pngWriteData, pngFlush);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(image.Width()),
               static_cast<png_uint_32>(image.Height()), 8,
               rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  w.row.resize(static_cast<size_t>(image.Width()) * static_cast<size_t>(channels));
  for (int y = image.Bounds.MinY; y < image.Bounds.MaxY; ++y) {
    const uint8_t* src = image.At(image.Bounds.MinX, y);
    for (int x = 0; x < image.Width(); ++x) {
      std::memcpy(w.row.data() + static_cast<size_t>(x) * static_cast<size_t>(channels),
                  src + static_cast<size_t>(x) * 4, static_cast<size_t>(channels));
    }
    png_write_row(w.png, w.row.data());
  }
  png_write_end(w.png, w.info);
}

}  // namespace

base::Result<Header> readPNGHeader(std::span<const uint8_t> data) { return readPNG(data, nullptr); }

base::Result<RGBAImage> decodePNG(std::span<const uint8_t> data) {
  RGBAImage image;
  QV_RETURN_IF_ERROR(readPNG(data, &image));
  return image;
}

base::Status EncodePNG(const RGBAImage& image, base::ByteWriter& out) {
  if (image.Empty()) {
    return base::Error("cannot encode an empty picture");
  }
  pngWrite w;
  w.image = &image;
  w.out = &out;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.errors, pngFail, pngQuiet);
  if (w.png == nullptr) {
    return base::Error("out of memory");
  }
  w.info = png_create_info_struct(w.png);
  if (w.info == nullptr) {
    return base::Error("out of memory");
  }
  if (setjmp(w.errors.jump) != 0) {  // NOLINT(cert-err52-cpp)
    if (w.writeError) {
      return *w.writeError;
    }
    return base::Error(w.errors.message);
  }
  pngWriteSteps(w);
  return base::Ok();
}

}  // namespace quorvanta::imaging
