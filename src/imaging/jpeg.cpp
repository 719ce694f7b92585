// JPEG through libjpeg(-turbo). libjpeg reports errors by longjmp: every function that calls
// into it keeps its state in one record made before setjmp, and the steps that may jump hold
// only trivially destructible locals.
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>  // needs jpeglib.h first
// clang-format on

#include <array>
#include <csetjmp>
#include <optional>

#include "imaging/codec_internal.h"

namespace quorvanta::imaging {
namespace {

struct jpegErrors {
  jpeg_error_mgr mgr{};  // first, so that the library's pointer to it is a pointer to this
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  // Decoding fails on a warning about damaged image data instead of filling the rest grey.
  bool strict = false;
};

[[noreturn]] void jpegJump(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<jpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);  // NOLINT(cert-err52-cpp): libjpeg's way of reporting errors
}

void jpegErrorExit(j_common_ptr cinfo) { jpegJump(cinfo); }

// Warnings that lose no pixel: stray bytes between segments, metadata the decoder ignores.
bool harmlessWarning(int code) {
  return code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM ||
         code == JWRN_BOGUS_ICC;
}

// Level -1 is a warning, higher levels are trace messages; none reaches standard error.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
  auto* errors = reinterpret_cast<jpegErrors*>(cinfo->err);
  if (level < 0 && errors->strict && !harmlessWarning(cinfo->err->msg_code)) {
    jpegJump(cinfo);
  }
}

void jpegQuiet(j_common_ptr /*cinfo*/) {}

jpeg_error_mgr* installErrors(jpegErrors& errors) {
  jpeg_error_mgr* mgr = jpeg_std_error(&errors.mgr);
  mgr->error_exit = jpegErrorExit;
  mgr->emit_message = jpegEmitMessage;
  mgr->output_message = jpegQuiet;
  return mgr;
}

struct jpegRead {
  jpegErrors errors;
  jpeg_decompress_struct cinfo{};
  std::span<const uint8_t> data;
  Header header;
  RGBAImage* pixels = nullptr;  // null: the header only
  std::vector<uint8_t> cmykRow;

  jpegRead() { cinfo.err = installErrors(errors); }
  jpegRead(const jpegRead&) = delete;
  jpegRead& operator=(const jpegRead&) = delete;
  ~jpegRead() { jpeg_destroy_decompress(&cinfo); }
};

// Stored CMYK to RGB. Adobe writes CMYK inverted (255 is no ink), the form nearly every CMYK
// JPEG has; without Adobe's marker 0 is no ink.
void cmykToRGBA(const uint8_t* cmyk, uint8_t* rgba, int width, bool inverted) {
  for (int x = 0; x < width; ++x, cmyk += 4, rgba += 4) {
    const unsigned k = inverted ? cmyk[3] : 255U - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[c] : 255U - cmyk[c];
      rgba[c] = static_cast<uint8_t>((ink * k + 127) / 255);
    }
    rgba[3] = 0xFF;
  }
}

void jpegReadSteps(jpegRead& r) {
  jpeg_create_decompress(&r.cinfo);
  jpeg_mem_src(&r.cinfo, r.data.data(), static_cast<unsigned long>(r.data.size()));
  jpeg_read_header(&r.cinfo, TRUE);
  r.header = {Format::kJPEG, r.cinfo.image_width, r.cinfo.image_height};
  if (r.pixels == nullptr) {
    return;
  }
  // Grey, YCbCr and RGB convert to RGBA in the library; CMYK and YCCK come out as CMYK.
  const bool cmyk = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
  r.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&r.cinfo);
  const auto width = static_cast<int>(r.cinfo.output_width);
  const auto height = static_cast<int>(r.cinfo.output_height);
  *r.pixels = RGBAImage::New(width, height);
  if (cmyk) {
    r.cmykRow.resize(static_cast<size_t>(width) * 4);
  }
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    const auto y = static_cast<int>(r.cinfo.output_scanline);
    JSAMPROW row = cmyk ? r.cmykRow.data() : r.pixels->At(0, y);
    jpeg_read_scanlines(&r.cinfo, &row, 1);
    if (cmyk) {
      cmykToRGBA(r.cmykRow.data(), r.pixels->At(0, y), width, r.cinfo.saw_Adobe_marker != 0);
    }
  }
  // Reads on to the end of the image, so that a picture cut short after its last row fails too.
  jpeg_finish_decompress(&r.cinfo);
}

// Reads the header, and the pixels into *pixels when it is given.
base::Result<Header> readJPEG(std::span<const uint8_t> data, RGBAImage* pixels) {
  jpegRead r;
  r.data = data;
  r.pixels = pixels;
  r.errors.strict = pixels != nullptr;
  if (setjmp(r.errors.jump) != 0) {  // NOLINT(cert-err52-cpp)
    if (pixels != nullptr) {
      *pixels = RGBAImage();
      return base::Error(r.errors.message);
    }
    // A size the library refuses for its size alone (too big, or without width or height) is
    // still reported: the callers' limits refuse it in their own words.
    const int code = r.errors.mgr.msg_code;
    const Header declared{Format::kJPEG, r.cinfo.image_width, r.cinfo.image_height};
    if (code == JERR_IMAGE_TOO_BIG ||
        (code == JERR_EMPTY_IMAGE && (declared.Width == 0 || declared.Height == 0))) {
      return declared;
    }
    return base::Error(r.errors.message);
  }
  jpegReadSteps(r);
  return r.header;
}

constexpr size_t kOutputBufferSize = 16384;

struct jpegWrite {
  jpegErrors errors;
  jpeg_compress_struct cinfo{};
  jpeg_destination_mgr destination{};
  std::array<JOCTET, kOutputBufferSize> buffer{};
  const RGBAImage* image = nullptr;
  int quality = 0;
  base::ByteWriter* out = nullptr;
  std::optional<base::Error> writeError;

  jpegWrite() { cinfo.err = installErrors(errors); }
  jpegWrite(const jpegWrite&) = delete;
  jpegWrite& operator=(const jpegWrite&) = delete;
  ~jpegWrite() { jpeg_destroy_compress(&cinfo); }
};

jpegWrite& writeOf(j_compress_ptr cinfo) { return *static_cast<jpegWrite*>(cinfo->client_data); }

void jpegInitDestination(j_compress_ptr cinfo) {
  jpegWrite& w = writeOf(cinfo);
  w.destination.next_output_byte = w.buffer.data();
  w.destination.free_in_buffer = w.buffer.size();
}

boolean jpegEmptyBuffer(j_compress_ptr cinfo) {
  jpegWrite& w = writeOf(cinfo);
  // The library hands over a full buffer whatever free_in_buffer says.
  if (!writeAll(*w.out, w.buffer.data(), w.buffer.size(), w.writeError)) {
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
  jpegInitDestination(cinfo);
  return TRUE;
}

void jpegTermDestination(j_compress_ptr cinfo) {
  jpegWrite& w = writeOf(cinfo);
  const size_t used = w.buffer.size() - w.destination.free_in_buffer;
  if (used > 0 && !writeAll(*w.out, w.buffer.data(), used, w.writeError)) {
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

void jpegWriteSteps(jpegWrite& w) {
  const RGBAImage& image = *w.image;
  jpeg_create_compress(&w.cinfo);
  w.cinfo.client_data = &w;
  w.destination.init_destination = jpegInitDestination;
  w.destination.empty_output_buffer = jpegEmptyBuffer;
  w.destination.term_destination = jpegTermDestination;
  w.cinfo.dest = &w.destination;
  w.cinfo.image_width = static_cast<JDIMENSION>(image.Width());
  w.cinfo.image_height = static_cast<JDIMENSION>(image.Height());
  w.cinfo.input_components = 4;
  w.cinfo.in_color_space = JCS_EXT_RGBA;  // the library drops the alpha channel
  jpeg_set_defaults(&w.cinfo);            // YCbCr with 4:2:0 chroma, baseline
  jpeg_set_quality(&w.cinfo, w.quality, TRUE);
  jpeg_start_compress(&w.cinfo, TRUE);
  while (w.cinfo.next_scanline < w.cinfo.image_height) {
    // libjpeg takes rows as writable pointers but only reads them.
    auto* row = const_cast<JSAMPROW>(  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        image.At(image.Bounds.MinX, image.Bounds.MinY + static_cast<int>(w.cinfo.next_scanline)));
    jpeg_write_scanlines(&w.cinfo, &row, 1);
  }
  jpeg_finish_compress(&w.cinfo);
}

}  // namespace

base::Result<Header> readJPEGHeader(std::span<const uint8_t> data) {
  return readJPEG(data, nullptr);
}

base::Result<RGBAImage> decodeJPEG(std::span<const uint8_t> data) {
  RGBAImage image;
  QV_RETURN_IF_ERROR(readJPEG(data, &image));
  return image;
}

base::Status EncodeJPEG(const RGBAImage& image, int quality, base::ByteWriter& out) {
  if (image.Empty()) {
    return base::Error("cannot encode an empty picture");
  }
  if (quality < 1 || quality > 100) {
    return base::Error::Format("JPEG quality {} is outside 1 to 100", quality);
  }
  jpegWrite w;
  w.image = &image;
  w.quality = quality;
  w.out = &out;
  if (setjmp(w.errors.jump) != 0) {  // NOLINT(cert-err52-cpp)
    if (w.writeError) {
      return *w.writeError;
    }
    return base::Error(w.errors.message);
  }
  jpegWriteSteps(w);
  return base::Ok();
}

}  // namespace quorvanta::imaging
