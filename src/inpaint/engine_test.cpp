/*
 * Checks the LaMa inpainting engine from its arithmetic up to whole runs through ONNX Runtime. The
 * resize, preprocess and postprocess tests call the helpers directly and need no model. The engine
 * tests lay out a program folder with ProgramDir, open an engine on it, repaint a gradient picture
 * under a rectangular mask and compare the result with the source, pixel by pixel. Small models
 * with a known output, a broken file or a run that does not end steer the engine into each
 * outcome. Tests that open an engine close it at the end, and some then ask HasEnvironment whether
 * the runtime was let go.
 */
#include "inpaint/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "imaging/codec.h"
#include "onnxruntime/api.h"

namespace quorvanta::inpaint {
namespace {

namespace fs = std::filesystem;

// A program folder with the real ONNX Runtime library and one stand-in model.
class ProgramDir {
 public:
  // An empty model name leaves the model file out, so a test can check its absence or write its
  // own bytes there. The folders are made first because neither the symlink nor the copy creates
  // its parent. Joining paths with / drops the left side when the right one is absolute, so model
  // may be a name in the test data or a full path.
  explicit ProgramDir(const std::string& model) : dir_("qv-inpaint") {
    fs::create_directories(dir_.path() / "runtime" / "onnx");
    fs::create_symlink(QV_ONNXRUNTIME_LIBRARY, dir_.path() / "runtime/onnx/libonnxruntime.so");
    fs::create_directories(dir_.path() / "bin" / "inpaint");
    if (!model.empty()) {
      fs::copy_file(fs::path(QV_INPAINT_TESTDATA) / model, ModelPath(path()));
    }
  }
  [[nodiscard]] std::string path() const { return dir_.path().string(); }

 private:
  base::testing::TempDir dir_;
};

// Reports a failed start through ADD_FAILURE, since the ASSERT macros return without a value and
// cannot stand in a function that returns one. Callers must therefore check for nullptr before
// they use the engine.
std::unique_ptr<Engine> newEngine(const ProgramDir& dir) {
  auto engine = NewEngine(dir.path());
  if (!engine.ok()) {
    ADD_FAILURE() << engine.error().Message();
    return nullptr;
  }
  return std::move(engine).value();
}

// A picture with a horizontal gradient, bounds starting at (x0, y0).
imaging::RGBAImage gradient(int x0, int y0, int width, int height, uint8_t alpha = 255) {
  imaging::RGBAImage image = imaging::RGBAImage::New({x0, y0, x0 + width, y0 + height});
  for (int y = y0; y < y0 + height; ++y) {
    for (int x = x0; x < x0 + width; ++x) {
      uint8_t* px = image.At(x, y);
      // Red climbs from 10 to at most 209 from left to right and green from 20 to at most 119
      // downwards, so neither leaves the byte range. Blue is 150 everywhere, which tells a source
      // pixel from the colours the test models paint.
      px[0] = static_cast<uint8_t>(10 + (x - x0) * 200 / width);
      px[1] = static_cast<uint8_t>(20 + (y - y0) * 100 / height);
      px[2] = 150;
      px[3] = alpha;
    }
  }
  return image;
}

// Bounds and set share one coordinate system, and the maximum edges are exclusive. An empty set
// such as {} skips both loops and gives a mask with nothing marked.
imaging::GrayImage maskRect(const imaging::Rect& bounds, const imaging::Rect& set,
                            uint8_t value = 255) {
  imaging::GrayImage mask = imaging::GrayImage::New(bounds);
  for (int y = set.MinY; y < set.MaxY; ++y) {
    for (int x = set.MinX; x < set.MaxX; ++x) {
      mask.Set(x, y, value);
    }
  }
  return mask;
}

// Every pixel outside the mask is the source's, and every alpha is.
void expectOnlyMaskedChanged(const imaging::RGBAImage& source, const imaging::GrayImage& mask,
                             const imaging::RGBAImage& result) {
  // The bounds must agree before the loop, because both pictures are read at the source's
  // coordinates. A failed ASSERT ends this helper but not the test that called it.
  ASSERT_EQ(result.Bounds, source.Bounds);
  for (int y = source.Bounds.MinY; y < source.Bounds.MaxY; ++y) {
    for (int x = source.Bounds.MinX; x < source.Bounds.MaxX; ++x) {
      const uint8_t* a = source.At(x, y);
      const uint8_t* b = result.At(x, y);
      ASSERT_EQ(a[3], b[3]) << x << "," << y;
      if (!mask.IsSet(x, y)) {
        ASSERT_TRUE(a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) << x << "," << y;
      }
    }
  }
}

// The longer side becomes 512; the other is rounded to the nearest pixel but is at least 1, and
// half the remainder, rounded down, is the padding. For 300 x 200 that is 200 * 512 / 300 = 341.3,
// so 341 rows with (512 - 341) / 2 = 85 above them. For 3000 x 1 the height would be 0.17 and is
// raised to 1.
TEST(ResizeTransformTest, LetterboxesIntoTheModelSquare) {
  struct Case {
    int w, h;
    resizeTransform want;
  };
  for (const Case& c : {
           Case{1024, 768, {1024, 768, 512, 384, 0, 64}},
           Case{300, 200, {300, 200, 512, 341, 0, 85}},
           Case{1000, 10, {1000, 10, 512, 5, 0, 253}},
           Case{3000, 1, {3000, 1, 512, 1, 0, 255}},
           Case{1, 3, {1, 3, 171, 512, 170, 0}},
           Case{1, 1, {1, 1, 512, 512, 0, 0}},
       }) {
    auto t = newResizeTransform(c.w, c.h);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->resizedWidth, c.want.resizedWidth) << c.w << "x" << c.h;
    EXPECT_EQ(t->resizedHeight, c.want.resizedHeight) << c.w << "x" << c.h;
    EXPECT_EQ(t->padLeft, c.want.padLeft) << c.w << "x" << c.h;
    EXPECT_EQ(t->padTop, c.want.padTop) << c.w << "x" << c.h;
  }
  auto empty = newResizeTransform(0, 5);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "LaMa source image is empty");
}

TEST(PreprocessTest, ModelInputPlanesPaddingAndMask) {
  // A 3000 × 1 strip lands in row 255; every other row repeats it, and the mask stays 0 there.
  imaging::RGBAImage strip = gradient(0, 0, 3000, 1);
  // Half of the strip is masked, so half of the 512 columns must be. By the centre rule of
  // resizeNearest, column 255 reads source pixel 511 * 3000 / 1024 = 1497, inside the mask, and
  // column 256 reads 1502, outside it.
  imaging::GrayImage mask = maskRect(strip.Bounds, {0, 0, 1500, 1}, 1);  // 1 counts as set
  auto input = preprocess(strip, mask);
  ASSERT_TRUE(input.ok()) << input.error().Message();
  for (int y = 0; y < modelSize; ++y) {
    // A step of 7 keeps the loop short and still reaches both edge columns, as 511 is 73 * 7. The
    // mask's edge at 256 falls between the sampled columns 252 and 259.
    for (int x = 0; x < modelSize; x += 7) {
      for (size_t plane = 0; plane < 3; ++plane) {
        ASSERT_EQ(input->image[plane * planeSize + y * modelSize + x],
                  input->image[plane * planeSize + 255 * modelSize + x]);
      }
      ASSERT_EQ(input->mask[y * modelSize + x], y == 255 && x < 256 ? 1.0F : 0.0F) << x << "," << y;
    }
  }
  // Blue first, scaled by 0.00392: a byte of 255 stays below 1.
  imaging::RGBAImage one = imaging::RGBAImage::New({5, 5, 6, 6});
  uint8_t* px = one.At(5, 5);
  px[0] = 255;
  px[1] = 128;
  px[2] = 0;
  px[3] = 255;
  auto single = preprocess(one, maskRect(one.Bounds, {}));
  ASSERT_TRUE(single.ok());
  EXPECT_FLOAT_EQ(single->image[0], 0.0F);
  EXPECT_FLOAT_EQ(single->image[planeSize + 1000], 128 * 0.00392F);
  EXPECT_FLOAT_EQ(single->image[2 * planeSize + planeSize - 1], 255 * 0.00392F);
  EXPECT_LT(single->image[2 * planeSize], 1.0F);

  // Both rectangles are 1 x 1 and differ in position alone, which is enough to be refused.
  auto differ = preprocess(one, maskRect({0, 0, 1, 1}, {}));
  ASSERT_FALSE(differ.ok());
  EXPECT_EQ(differ.error().Message(), "LaMa source and mask bounds differ");
  auto absent = preprocess(imaging::RGBAImage{}, imaging::GrayImage{});
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Message(), "LaMa source and mask are required");
}

TEST(PostprocessTest, ConvertsOutputValuesAndKeepsUnmaskedPixelsAndAlpha) {
  struct Case {
    float value;
    uint8_t want;
  };
  // Halves round up (254.5 gives 255, 127.5 gives 128), values beyond the byte range are clamped,
  // and NaN becomes 0. NaN needs its own case because it compares false with both limits.
  for (const Case& c : {Case{254.5F, 255}, Case{0.4F, 0}, Case{std::nanf(""), 0}, Case{300, 255},
                        Case{-1, 0}, Case{127.49F, 127}, Case{127.5F, 128}}) {
    EXPECT_EQ(floatToByte(c.value), c.want) << c.value;
  }
  imaging::RGBAImage source = gradient(10, 20, 40, 30, 0);
  imaging::GrayImage mask = maskRect(source.Bounds, {20, 30, 30, 40});
  auto t = newResizeTransform(40, 30);
  ASSERT_TRUE(t.ok());
  // Each plane is constant, so resizing cannot blur the values and the exact comparisons below
  // hold. Three different numbers reveal a mix-up of planes: the model's order is blue, green,
  // red, while the picture's is red first.
  std::vector<float> output(3 * planeSize);
  for (size_t i = 0; i < planeSize; ++i) {
    output[i] = 7;                  // blue
    output[planeSize + i] = 8;      // green
    output[2 * planeSize + i] = 9;  // red
  }
  auto result = postprocess(output, *t, source, mask);
  ASSERT_TRUE(result.ok());
  expectOnlyMaskedChanged(source, mask, *result);
  const uint8_t* painted = result->At(25, 35);
  EXPECT_EQ(painted[0], 9);
  EXPECT_EQ(painted[1], 8);
  EXPECT_EQ(painted[2], 7);
  EXPECT_EQ(painted[3], 0);  // a transparent source pixel stays transparent
  // One float too few is enough to be refused; the size has to match exactly.
  output.pop_back();
  auto short_output = postprocess(output, *t, source, mask);
  ASSERT_FALSE(short_output.ok());
  EXPECT_EQ(short_output.error().Message(), "LaMa output tensor has an unexpected size");
}

TEST(EngineTest, RepaintsOnlyTheMaskedPixels) {
  ProgramDir dir("fill.onnx");
  std::unique_ptr<Engine> engine = newEngine(dir);
  ASSERT_NE(engine, nullptr);
  imaging::RGBAImage source = gradient(100, 50, 120, 80);
  imaging::GrayImage mask = maskRect(source.Bounds, {130, 70, 190, 110});
  auto result = engine->Inpaint(base::Context::Background(), source, mask);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  expectOnlyMaskedChanged(source, mask, result->Image);
  // Well inside the mask the model's colour shows (R 200, G 40, B 90).
  const uint8_t* px = result->Image.At(160, 90);
  // The point lies 30 columns from the mask's sides and 20 rows from its top and bottom edges. The
  // source has red 110, green 70 and blue 150 there, so an unpainted pixel would miss all three
  // ranges.
  EXPECT_NEAR(px[0], 200, 2);
  EXPECT_NEAR(px[1], 40, 2);
  EXPECT_NEAR(px[2], 90, 2);
  EXPECT_GT(result->Timings.Inference.count(), 0);

  // An empty mask still runs the model and changes nothing.
  auto untouched =
      engine->Inpaint(base::Context::Background(), source, maskRect(source.Bounds, {}));
  ASSERT_TRUE(untouched.ok());
  // Comparing the whole buffers covers colour, alpha and layout at once.
  EXPECT_EQ(untouched->Image.Pix, source.Pix);
  EXPECT_TRUE(engine->Close().ok());
}

// The model setup ships as bin/inpaint/inpainting_lama.onnx (a pull-push fill) loads, and the
// lettering under a hole in a real splash screen gives way to the light gradient around it.
TEST(EngineTest, ShippedModelFillsAHoleInARealPicture) {
  ProgramDir dir(QV_SHIPPED_LAMA);
  std::unique_ptr<Engine> engine = newEngine(dir);
  ASSERT_NE(engine, nullptr);
  const std::string bytes = base::testing::ReadFile(QV_INPAINT_PICTURE);
  auto decoded =
      imaging::Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  // A reference into decoded, which has to outlive every use of source.
  const imaging::RGBAImage& source = *decoded;
  // The dark word "Anjuta" on the pale blue top of the picture.
  const imaging::Rect hole{36, 2, 304, 84};
  const imaging::GrayImage mask = maskRect(source.Bounds, hole);
  auto grey = [](const uint8_t* px) { return (px[0] + px[1] + px[2]) / 3; };
  // Counts the dark pixels first, so that the test cannot pass on a picture without lettering. The
  // hole has 268 x 82 = 21976 pixels, and more than 2000 of them must have a grey below 120.
  int darkBefore = 0;
  for (int y = hole.MinY; y < hole.MaxY; ++y) {
    for (int x = hole.MinX; x < hole.MaxX; ++x) {
      darkBefore += grey(source.At(x, y)) < 120 ? 1 : 0;
    }
  }
  ASSERT_GT(darkBefore, 2000);  // the word is there

  auto result = engine->Inpaint(base::Context::Background(), source, mask);
  ASSERT_TRUE(result.ok()) << result.error().Message();
  expectOnlyMaskedChanged(source, mask, result->Image);
  // No trace of the dark letters: every filled pixel lies within the rim's range of greys.
  int rimLow = 255;
  int rimHigh = 0;
  for (int x = hole.MinX - 1; x <= hole.MaxX; ++x) {
    for (int y : {hole.MaxY, hole.MaxY + 1}) {
      rimLow = std::min(rimLow, grey(source.At(x, y)));
      rimHigh = std::max(rimHigh, grey(source.At(x, y)));
    }
  }
  for (int y = hole.MinY; y < hole.MaxY; ++y) {
    for (int x = hole.MinX; x < hole.MaxX; ++x) {
      const int g = grey(result->Image.At(x, y));
      // The slack of 12 widens the range on both ends: a rim of 200 to 230 would accept greys from
      // 188 to 242.
      ASSERT_TRUE(g >= rimLow - 12 && g <= rimHigh + 12)
          << x << "," << y << ": " << g << " outside " << rimLow << ".." << rimHigh;
    }
  }
  EXPECT_TRUE(engine->Close().ok());
}

// Takes the clamping of floatToByte through a whole engine run: NaN and negative outputs must come
// out as 0 and too large ones as 255, without failing the call. The gradient's blue of 150 matches
// neither, so a pixel left unpainted cannot pass.
TEST(EngineTest, OddModelOutputsBecomeBlackOrWhite) {
  struct Case {
    const char* model;
    uint8_t want;
  };
  for (const Case& c :
       {Case{"nan.onnx", 0}, Case{"negative.onnx", 0}, Case{"overflow.onnx", 255}}) {
    ProgramDir dir(c.model);
    std::unique_ptr<Engine> engine = newEngine(dir);
    ASSERT_NE(engine, nullptr);
    imaging::RGBAImage source = gradient(0, 0, 30, 20);
    imaging::GrayImage mask = maskRect(source.Bounds, {0, 0, 10, 20});
    auto result = engine->Inpaint(base::Context::Background(), source, mask);
    ASSERT_TRUE(result.ok()) << c.model << ": " << result.error().Message();
    expectOnlyMaskedChanged(source, mask, result->Image);
    const uint8_t* px = result->Image.At(3, 10);
    EXPECT_TRUE(px[0] == c.want && px[1] == c.want && px[2] == c.want) << c.model;
    EXPECT_TRUE(engine->Close().ok());
  }
}

TEST(EngineTest, RefusesMissingAndBrokenParts) {
  {
    auto empty = NewEngine("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().Message(), "inpaint executable directory is empty");
  }
  {
    base::testing::TempDir dir("qv-inpaint");
    // A folder takes the library's place, so the path exists but is not a regular file.
    fs::create_directories(dir.path() / "runtime/onnx/libonnxruntime.so");
    auto folder = NewEngine(dir.path().string());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().Message(),
              "ONNX Runtime DLL \"" + (dir.path() / "runtime/onnx/libonnxruntime.so").string() +
                  "\" is unavailable: path is not a regular file");
  }
  {
    ProgramDir dir("");
    auto missing = NewEngine(dir.path());
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 tests for a prefix. The text after "stat " is left open because it
    // comes from the system.
    EXPECT_EQ(missing.error().Message().rfind(
                  "LaMa model \"" + ModelPath(dir.path()) + "\" is unavailable: stat ", 0),
              0u)
        << missing.error().Message();
    EXPECT_FALSE(onnxruntime::HasEnvironment());  // no lease was taken
    EXPECT_FALSE(RequireModel(dir.path()).ok());
  }
  for (const char* model : {"wrong_name.onnx", "wrong_shape.onnx", ""}) {
    ProgramDir dir(model);
    // The empty name makes ProgramDir copy nothing, and plain text is written where the model
    // belongs. The three cases thus cover a wrong output name, a wrong shape and a file that does
    // not parse, and each must give back the runtime environment.
    if (*model == 0) {
      base::testing::WriteFile(ModelPath(dir.path()), "this is no model");
    }
    auto broken = NewEngine(dir.path());
    ASSERT_FALSE(broken.ok()) << model;
    const std::string prefix = "load LaMa model \"" + ModelPath(dir.path()) + "\": ";
    EXPECT_EQ(broken.error().Message().rfind(prefix, 0), 0u) << broken.error().Message();
    EXPECT_FALSE(onnxruntime::HasEnvironment()) << "the lease was released";
  }
  // Opens the wrongly named model once more to check the cause that follows the common prefix.
  ProgramDir named("wrong_name.onnx");
  auto wrong = NewEngine(named.path());
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("model has no output \"output\""), std::string::npos);
}

TEST(EngineTest, CancellationAndClose) {
  ProgramDir dir("slow.onnx");
  std::unique_ptr<Engine> engine = newEngine(dir);
  ASSERT_NE(engine, nullptr);
  imaging::RGBAImage source = gradient(0, 0, 16, 16);
  imaging::GrayImage mask = maskRect(source.Bounds, {0, 0, 8, 8});

  base::Context ended = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so the engine has to report it although no run has begun.
  ended.Cancel();
  auto before = engine->Inpaint(ended, source, mask);
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(before.error().Is(base::kCancelled));

  // Two calls on the never-ending model: whichever holds the token is stopped in its run, the
  // other in its wait for the token; both end with their context's error, and the token is
  // back for Close.
  base::Context first = base::Context::WithCancel(base::Context::Background());
  base::Context second = base::Context::WithCancel(base::Context::Background());
  // launch::async forces a thread of its own; a deferred call would not start until get() and the
  // two would not compete. The lambdas hold references to the locals above, which stay alive
  // because the future of std::async waits for its call when destroyed.
  auto a = std::async(std::launch::async, [&] { return engine->Inpaint(first, source, mask); });
  auto b = std::async(std::launch::async, [&] { return engine->Inpaint(second, source, mask); });
  // The second call must return while the first is still uncancelled, whichever of them holds the
  // token. Waiting for the first one here would hang.
  second.Cancel();
  auto second_result = b.get();
  first.Cancel();
  auto first_result = a.get();
  for (const auto* r : {&first_result, &second_result}) {
    ASSERT_FALSE(r->ok());
    EXPECT_TRUE(r->error().Is(base::kCancelled));
    EXPECT_EQ(r->error().Message(), "context canceled");
  }

  // Nothing but the deadline can end this call, and its error must be told apart from a
  // cancellation.
  base::Context late =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto deadline = engine->Inpaint(late, source, mask);
  ASSERT_FALSE(deadline.ok());
  EXPECT_TRUE(deadline.error().Is(base::kDeadlineExceeded));

  EXPECT_TRUE(engine->Close().ok());
  // Closing twice is allowed, and the second call succeeds as well.
  EXPECT_TRUE(engine->Close().ok());
  EXPECT_FALSE(onnxruntime::HasEnvironment());
  auto closed = engine->Inpaint(base::Context::Background(), source, mask);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Message(), "LaMa inpaint engine is closed");
}

TEST(EngineTest, ConcurrentCallsEachGetTheirOwnPicture) {
  ProgramDir dir("fill.onnx");
  std::unique_ptr<Engine> engine = newEngine(dir);
  ASSERT_NE(engine, nullptr);
  // Each caller masks a different half; the shared tensors must never mix two calls.
  std::vector<std::thread> threads;
  threads.reserve(4);
  // Each thread writes just its own slot of a vector that does not grow, so no lock is needed. The
  // slots are read after the joins.
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Origin and width depend on the thread, so a picture that belongs to another call shows
        // up. Thread 1 has columns 10 to 57 and masks the last 12, from 46; it expects column 53
        // repainted and column 14 untouched.
        imaging::RGBAImage source = gradient(t * 10, 0, 40 + t * 8, 30);
        const imaging::Rect& b = source.Bounds;
        imaging::GrayImage mask =
            maskRect(b, t % 2 == 0 ? imaging::Rect{b.MinX, b.MinY, b.MinX + 12, b.MaxY}
                                   : imaging::Rect{b.MaxX - 12, b.MinY, b.MaxX, b.MaxY});
        auto result = engine->Inpaint(base::Context::Background(), source, mask);
        if (!result.ok()) {
          failures[t] = result.error().Message();
          return;
        }
        const int x = t % 2 == 0 ? b.MinX + 4 : b.MaxX - 5;
        const uint8_t* px = result->Image.At(x, 15);
        if (std::abs(px[0] - 200) > 2 || std::abs(px[1] - 40) > 2 || std::abs(px[2] - 90) > 2) {
          failures[t] = "masked pixel not repainted";
          return;
        }
        const int other = t % 2 == 0 ? b.MaxX - 5 : b.MinX + 4;
        // Four bytes take in the alpha as well as the colours.
        if (std::memcmp(result->Image.At(other, 15), source.At(other, 15), 4) != 0) {
          failures[t] = "unmasked pixel changed";
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    // All callers must be done before the engine is closed below.
    thread.join();
  }
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }
  EXPECT_TRUE(engine->Close().ok());
}

}  // namespace
}  // namespace quorvanta::inpaint
