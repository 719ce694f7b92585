#include "ocr/pipeline.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/print_logger.h"
#include "imaging/codec.h"
#include "ocr/recognize.h"
#include "ocr/session.h"
#include "ocr/testing/text_image.h"
#include "ocr/testing/threads.h"
#include "translation/image.h"

namespace quorvanta::ocr {
namespace {

class CapturingLogger : public base::PrintLogger {
 public:
  void Print(std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

std::unique_ptr<PaddleEngine> realEngine(base::PrintLogger* log = nullptr,
                                         int threads = testing::kThreads) {
  auto engine = PaddleEngine::NewPaddleEngine(QV_APP_DIR, std::chrono::seconds(0), log, threads);
  EXPECT_TRUE(engine.ok()) << engine.error().Message();
  return engine.ok() ? std::move(engine).value() : nullptr;
}

TEST(PipelineTest, RecognisesRenderedEnglishIntoAPage) {
  CapturingLogger log;
  std::unique_ptr<PaddleEngine> engine = realEngine(&log);
  ASSERT_NE(engine, nullptr);
  translation::ValidatedImage image = testing::renderTextPNG(
      QV_TEST_FONT, 720, 200,
      {{"The quick brown fox jumps", 20, 70, 40}, {"over the lazy dog.", 20, 130, 40}});

  auto page = engine->RecognizeStructured(WithInvocationMode(base::Context::Background(), "batch"),
                                          image, "en");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->Words.size(), 2u);
  EXPECT_EQ(page->Words[0].Text, "The quick brown fox jumps");
  EXPECT_EQ(page->Words[1].Text, "over the lazy dog.");
  for (const OCRWord& word : page->Words) {
    EXPECT_GT(word.Confidence, 95) << word.Text;
    EXPECT_GT(word.DetectorConfidence, 60) << word.Text;
    EXPECT_LE(word.Confidence, 100) << word.Text;
    EXPECT_EQ(word.Recognizer, "latin");
    EXPECT_EQ(word.GeometryLevel, "full");
    EXPECT_TRUE(word.CleanupSafe);
  }
  // The boxes hug the rendered lines (within a few pixels: inference differs slightly between
  // processors and thread counts).
  const std::vector<OCRBox> expected = {{21, 38, 537, 42}, {21, 96, 358, 47}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const OCRBox& box = page->Words[i].Box;
    EXPECT_NEAR(box.X, expected[i].X, 4) << i;
    EXPECT_NEAR(box.Y, expected[i].Y, 4) << i;
    EXPECT_NEAR(box.Width, expected[i].Width, 6) << i;
    EXPECT_NEAR(box.Height, expected[i].Height, 6) << i;
  }

  ASSERT_EQ(page->Paragraphs.size(), 1u);
  EXPECT_EQ(page->Paragraphs[0].Text, "The quick brown fox jumps\nover the lazy dog.");
  EXPECT_EQ(page->Words[1].ID, "p1-b1-par1-l2-w1");
  EXPECT_EQ(page->SchemaVersion, 1);
  EXPECT_EQ(page->Image.Width, 720);
  EXPECT_EQ(page->Image.MediaType, "image/png");

  const OCRDiagnostics& d = page->Diagnostics;
  EXPECT_EQ(d.Backend, "paddleocr");
  EXPECT_EQ(d.RecognizerModel, "latin_rec.onnx");
  EXPECT_EQ(d.Tiles, 0);
  EXPECT_EQ(d.DetectorCandidates, 2);
  EXPECT_EQ(d.Regions.size(), 2u);
  EXPECT_EQ(d.FinalParagraphs, 1);
  ASSERT_EQ(d.Preprocess.size(), 1u);
  EXPECT_EQ(d.Preprocess[0].Width, 960);
  EXPECT_EQ(d.Preprocess[0].Height, 256);

  ASSERT_FALSE(log.lines.empty());
  const std::string& line = log.lines.back();
  EXPECT_EQ(line.rfind("PaddleOCR invocation: mode=batch image_sha256=", 0), 0u) << line;
  EXPECT_NE(
      line.find(" input=720x200 source_requested=en source_resolved=en detector=det.onnx "
                "recognizers=latin_rec.onnx profile=document full_candidates=2 tiles=0 "
                "detector_candidates=2 recognized_candidates=2 accepted_text=2 cleanup_safe=2 "
                "merge_duplicates=0 final_lines=2 final_paragraphs=1 preprocess=[{960 256 "
                "1.3333333333333333 1.28 0 0}] "),
      std::string::npos)
      << line;

  auto text = engine->Recognize(base::Context::Background(), image, "en-US");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "The quick brown fox jumps\nover the lazy dog.");
  EXPECT_TRUE(engine->Close().ok());
}

TEST(PipelineTest, AutomaticSourceKeepsTheReadingThatFitsItsScript) {
  CapturingLogger log;
  std::unique_ptr<PaddleEngine> engine = realEngine(&log);
  ASSERT_NE(engine, nullptr);
  translation::ValidatedImage image =
      testing::renderTextPNG(QV_TEST_FONT, 720, 120, {{"The quick brown fox jumps", 20, 70, 40}});
  auto page = engine->RecognizeStructured(base::Context::Background(), image, "auto");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->Words.size(), 1u);
  EXPECT_EQ(page->Words[0].Text, "The quick brown fox jumps");
  // Both families read the same letters here; only latin counts them as its own script.
  EXPECT_EQ(page->Words[0].Recognizer, "latin");
  EXPECT_GT(page->Words[0].Confidence, 95);
  // The families present, and the one recogniser behind both run once.
  EXPECT_EQ(page->Diagnostics.RecognizerModels,
            (std::vector<std::string>{"latin_rec.onnx", "cjk_rec.onnx"}));
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "PaddleOCR recognizer loaded: latin"),
            1);
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "PaddleOCR recognizer loaded: cjk"), 0);
}

// The grey picture as a JPEG written by libjpeg in the colour space: Adobe CMYK and YCCK keep
// the grey in the (inverted) black channel.
std::vector<uint8_t> greyJPEG(const imaging::RGBAImage& grey, J_COLOR_SPACE stored) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  const bool cmyk = stored != JCS_YCbCr;
  cinfo.image_width = grey.Width();
  cinfo.image_height = grey.Height();
  cinfo.input_components = cmyk ? 4 : 3;
  cinfo.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_colorspace(&cinfo, stored);
  jpeg_set_quality(&cinfo, 95, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(grey.Width()) * 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (int x = 0; x < grey.Width(); ++x) {
      const uint8_t g = grey.At(x, static_cast<int>(cinfo.next_scanline))[0];
      uint8_t* out = row.data() + static_cast<size_t>(x) * cinfo.input_components;
      if (cmyk) {
        out[0] = out[1] = out[2] = 255;
        out[3] = g;
      } else {
        out[0] = out[1] = out[2] = g;
      }
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

TEST(PipelineTest, JPEGsOfEveryColourSpaceAreReadAndDamagedOnesRefused) {
  std::unique_ptr<PaddleEngine> engine = realEngine();
  ASSERT_NE(engine, nullptr);
  const translation::ValidatedImage png =
      testing::renderTextPNG(QV_TEST_FONT, 720, 120, {{"The quick brown fox jumps", 20, 70, 40}});
  base::Result<imaging::RGBAImage> grey = imaging::Decode(png.Data);
  ASSERT_TRUE(grey.ok());
  std::vector<uint8_t> cut = greyJPEG(*grey, JCS_YCbCr);
  cut.resize(cut.size() * 2 / 3);

  const struct {
    std::string name;
    std::vector<uint8_t> data;
    std::string want;  // the text read, or the start of the error
  } cases[] = {
      {"cmyk", greyJPEG(*grey, JCS_CMYK), "The quick brown fox jumps"},
      {"ycck", greyJPEG(*grey, JCS_YCCK), "The quick brown fox jumps"},
      {"cut short", cut, "decode PaddleOCR image: Premature end of JPEG file"},
  };
  for (const auto& c : cases) {
    // The checks read only the header: every one of these passes them.
    base::Result<translation::ValidatedImage> image =
        translation::ValidateImageData(c.data, "image/jpeg");
    ASSERT_TRUE(image.ok()) << c.name << ": " << image.error().Message();
    base::Result<std::string> text = engine->Recognize(base::Context::Background(), *image, "en");
    EXPECT_EQ(text.ok() ? *text : text.error().Message(), c.want) << c.name;
  }
}

TEST(PipelineTest, PictureWithoutTextGivesAnEmptyPage) {
  std::unique_ptr<PaddleEngine> engine = realEngine();
  ASSERT_NE(engine, nullptr);
  auto page = engine->RecognizeStructured(
      base::Context::Background(), testing::renderTextPNG(QV_TEST_FONT, 300, 200, {}), "auto");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_TRUE(page->Words.empty());
  EXPECT_TRUE(page->Paragraphs.empty());
  EXPECT_EQ(page->Diagnostics.AverageConfidence, 0);
  EXPECT_EQ(page->Diagnostics.RecognizerModel, "");
  EXPECT_EQ(page->Diagnostics.RecognizerModels.size(), 2u);
  EXPECT_EQ(page->Diagnostics.ResolvedOCRLanguage, "auto:per-region-script-selection");
}

TEST(PipelineTest, InputErrorsComeBeforeDecoding) {
  std::unique_ptr<PaddleEngine> engine = realEngine();
  ASSERT_NE(engine, nullptr);
  translation::ValidatedImage empty;
  empty.Width = 0;
  empty.Height = 10;
  auto zero = engine->RecognizeStructured(base::Context::Background(), empty, "xx");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().Message(), "OCR image dimensions must be positive");

  translation::ValidatedImage garbage;
  garbage.Width = 10;
  garbage.Height = 10;
  garbage.Data = {1, 2, 3};
  auto unsupported = engine->RecognizeStructured(base::Context::Background(), garbage, "Auto");
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().Message(), "unsupported OCR source language \"Auto\"");
  // No recogniser reads Cyrillic: Russian lettering is refused rather than read as Latin
  // look-alikes.
  auto russian = engine->Recognize(base::Context::Background(), garbage, "ru");
  ASSERT_FALSE(russian.ok());
  EXPECT_EQ(russian.error().Message(),
            "PaddleOCR recognizer model missing for source \"ru\": eslav_rec.onnx");
  auto undecodable = engine->RecognizeStructured(base::Context::Background(), garbage, "de");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().Message().rfind("decode PaddleOCR image: ", 0), 0u);
}

// Screenshots of a framed panel of English and Chinese messages (real text, rendered by a
// browser) and the lines they show.
struct screenshot {
  imaging::RGBAImage Picture;
  std::vector<std::string> Lines;
};

screenshot loadScreenshot(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "testdata";
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::string png = read(dir / (name + ".png"));
  screenshot out;
  base::Result<imaging::RGBAImage> picture =
      imaging::Decode(std::vector<uint8_t>(png.begin(), png.end()));
  EXPECT_TRUE(picture.ok()) << name;
  if (picture.ok()) {
    out.Picture = std::move(picture).value();
  }
  std::istringstream lines(read(dir / (name + ".txt")));
  for (std::string line; std::getline(lines, line);) {
    out.Lines.push_back(line);
  }
  return out;
}

std::string withoutSpaces(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  return text;
}

TEST(PipelineTest, RegionsReadTogetherAreReadAsAlone) {
  // Five threads: five regions read at the same time, the first four workers on the family's
  // first session and the fifth on a further one; a region read alone goes to the first.
  constexpr int kThreads = static_cast<int>(kRecognitionWorkersPerSession) + 1;
  std::unique_ptr<PaddleEngine> engine = realEngine(nullptr, kThreads);
  ASSERT_NE(engine, nullptr);
  const base::Context ctx = base::Context::Background();
  const std::pair<std::string, std::string> cases[] = {{"screenshot-en", "en"},
                                                       {"screenshot-zh", "zh"}};
  for (const auto& [name, source] : cases) {
    screenshot shot = loadScreenshot(name);
    const imaging::RGBAImage& picture = shot.Picture;
    auto detected = engine->detect(ctx, picture, 0, 0, picture.Width(), picture.Height());
    ASSERT_TRUE(detected.ok()) << detected.error().Message();
    std::vector<paddleRegion> regions = detected->Regions;
    ASSERT_GE(regions.size(), shot.Lines.size()) << name;
    auto plan = engine->planFor(source);
    ASSERT_TRUE(plan.ok());
    // More regions than threads: every thread reads several, side by side with the others.
    ASSERT_GT(regions.size(), static_cast<size_t>(2 * kThreads)) << name;

    // A call whose context has ended reads nothing.
    base::Context cancelled = base::Context::WithCancel(ctx);
    cancelled.Cancel();
    base::Status stopped = engine->recognizeRegions(cancelled, picture, regions, *plan);
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().Is(base::kCancelled));
    EXPECT_EQ(regions[0].Text, "");

    base::Status read = engine->recognizeRegions(ctx, picture, regions, *plan);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    std::set<std::string> texts;
    for (const paddleRegion& region : regions) {
      auto alone = engine->recognizeCrop(ctx, rectifyRegion(picture, region), *plan);
      ASSERT_TRUE(alone.ok()) << alone.error().Message();
      EXPECT_EQ(region.Text, base::TrimSpace(alone->Text)) << name;
      EXPECT_EQ(region.Recognizer, alone->Recognizer);
      EXPECT_EQ(region.RecognizerConfidence, alone->Confidence) << region.Text;
      texts.insert(withoutSpaces(region.Text));
    }
    // And they are read well: most lines as shown (the recogniser reads no space between
    // Chinese and Latin letters).
    size_t exact = 0;
    for (const std::string& line : shot.Lines) {
      exact += texts.count(withoutSpaces(line));
    }
    EXPECT_GE(exact * 2, shot.Lines.size())
        << name << ": " << fmt::format("{}", fmt::join(texts, " | "));
  }
  // The second group of workers read on a session of its own, which Close releases with the rest.
  auto family = engine->recognizer("cjk");
  ASSERT_TRUE(family.ok()) << family.error().Message();
  ASSERT_EQ((*family)->Further.size(), 1u);
  ASSERT_NE((*family)->Further[0], nullptr);
  EXPECT_NE((*family)->Further[0]->Session, nullptr);
  EXPECT_TRUE(engine->Close().ok());
  EXPECT_EQ((*family)->Further[0]->Session, nullptr);
}

// What the decoding alone reads in a word's region: the recogniser's reading before its word
// breaks, and the same reading with them.
std::pair<std::string, std::string> readingAndBreaks(PaddleEngine& engine,
                                                     const imaging::RGBAImage& picture,
                                                     const OCRWord& word,
                                                     const std::string& family) {
  paddleRegion region;
  for (size_t i = 0; i < 4; ++i) {
    region.Polygon[i] = {word.Polygon[i].X, word.Polygon[i].Y};
  }
  auto session = engine.recognizer(family);
  EXPECT_TRUE(session.ok()) << session.error().Message();
  if (!session.ok()) {
    return {};
  }
  const recognizerConfig& config = (*session)->Config;
  recognizerInputData input = recognizerInput(rectifyRegion(picture, region), config);
  auto tensor = floatTensor(input.Data.data(), input.Data.size(), {1, 3, 48, input.Width});
  EXPECT_TRUE(tensor.ok());
  auto output = runSession(base::Context::Background(), (*session)->Session, *tensor);
  EXPECT_TRUE(output.ok()) << output.error().Message();
  if (!tensor.ok() || !output.ok()) {
    return {};
  }
  const std::vector<int64_t> shape = *output->Shape();
  ctcReading reading = ctcDecode(output->Data(), shape[1], shape[2], config.Characters);
  std::string decoded = reading.Text;
  breakWords(reading, output->Data(), shape[1], shape[2], spaceClass(config.Characters));
  return {std::string(base::TrimSpace(decoded)), std::string(base::TrimSpace(reading.Text))};
}

TEST(PipelineTest, EnglishWordsReadRunTogetherAreKeptApartAndChineseGetsNoBreak) {
  std::unique_ptr<PaddleEngine> engine = realEngine();
  ASSERT_NE(engine, nullptr);
  auto load = [](const std::string& name) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / name,
                     std::ios::binary);
    std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> bytes(png.begin(), png.end());
    auto image = translation::ValidateImageData(bytes, "image/png");
    EXPECT_TRUE(image.ok()) << name;
    return image.ok() ? *image : translation::ValidatedImage{};
  };
  const base::Context ctx = base::Context::Background();

  // A real dialog's check box label, which the recogniser reads as one word.
  translation::ValidatedImage label = load("label-en.png");
  imaging::RGBAImage labelPicture = *imaging::Decode(label.Data);
  auto page = engine->RecognizeStructured(ctx, label, "en");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  std::vector<std::string> texts;
  const OCRWord* bulleted = nullptr;
  for (const OCRWord& word : page->Words) {
    texts.push_back(word.Text);
    if (withoutSpaces(word.Text) == "Enableauto-bulletedlists") {
      bulleted = &word;
    }
  }
  ASSERT_NE(bulleted, nullptr) << fmt::format("{}", fmt::join(texts, " | "));
  EXPECT_EQ(bulleted->Text, "Enable auto-bulleted lists");
  auto [decoded, broken] = readingAndBreaks(*engine, labelPicture, *bulleted, "latin");
  EXPECT_EQ(decoded, "Enableauto-bulletedlists");
  EXPECT_EQ(broken, "Enable auto-bulleted lists");
  // The labels read apart already stay as read.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Spell check while typing"), 1)
      << fmt::format("{}", fmt::join(texts, " | "));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Use custom font"), 1);

  // A real dialog's Chinese labels: their readings are the decoding's, with no break.
  translation::ValidatedImage dialog = load("dialog-zh.png");
  imaging::RGBAImage dialogPicture = *imaging::Decode(dialog.Data);
  page = engine->RecognizeStructured(ctx, dialog, "zh");
  ASSERT_TRUE(page.ok()) << page.error().Message();
  size_t chinese = 0;
  for (const OCRWord& word : page->Words) {
    auto [read, withBreaks] = readingAndBreaks(*engine, dialogPicture, word, "cjk");
    EXPECT_EQ(word.Text, read);
    EXPECT_EQ(withBreaks, read);
    chinese += scriptCompatibility(word.Text, "cjk") == 1.0 ? 1 : 0;
  }
  EXPECT_GE(chinese, 4u);
}

// The page of the committed screenshots, `across` wide and `down` high, English and Chinese
// alternating.
imaging::RGBAImage screenshotPage(int across, int down) {
  const imaging::RGBAImage shots[] = {loadScreenshot("screenshot-en").Picture,
                                      loadScreenshot("screenshot-zh").Picture};
  const int w = shots[0].Width();
  const int h = shots[0].Height();
  imaging::RGBAImage page = imaging::RGBAImage::New(across * w, down * h);
  for (int row = 0; row < down; ++row) {
    for (int column = 0; column < across; ++column) {
      const imaging::RGBAImage& shot = shots[(row + column) % 2];
      for (int y = 0; y < h; ++y) {
        std::copy_n(shot.At(0, y), w * 4, page.At(column * w, row * h + y));
      }
    }
  }
  return page;
}

TEST(PipelineTest, PagesReadByEightThreadsAreThoseReadByOne) {
  // Real pictures: a dialog's labels in English and in Chinese, and a whole page of the
  // screenshots (its regions are read while its tile passes run), each read by an engine of one
  // thread and by one of eight.
  std::unique_ptr<PaddleEngine> one = realEngine(nullptr, 1);
  std::unique_ptr<PaddleEngine> eight = realEngine(nullptr, 8);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(eight, nullptr);
  auto png = [](const imaging::RGBAImage& picture) {
    base::Result<std::vector<uint8_t>> encoded = imaging::EncodePNG(picture);
    EXPECT_TRUE(encoded.ok());
    auto image = translation::ValidateImageData(*encoded, "image/png");
    EXPECT_TRUE(image.ok());
    return *image;
  };
  auto file = [&](const std::string& name) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / name,
                     std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return png(*imaging::Decode(std::vector<uint8_t>(data.begin(), data.end())));
  };
  const std::pair<translation::ValidatedImage, std::string> pictures[] = {
      {file("screenshot-en.png"), "en"},   {file("screenshot-zh.png"), "zh"},
      {file("label-en.png"), "en"},        {file("dialog-zh.png"), "auto"},
      {png(screenshotPage(2, 3)), "auto"},
  };
  const base::Context ctx = base::Context::Background();
  int64_t tiles = 0;
  for (const auto& [image, source] : pictures) {
    auto alone = one->RecognizeStructured(ctx, image, source);
    auto together = eight->RecognizeStructured(ctx, image, source);
    ASSERT_TRUE(alone.ok()) << alone.error().Message();
    ASSERT_TRUE(together.ok()) << together.error().Message();
    EXPECT_GT(alone->Words.size(), 3u);
    EXPECT_EQ(MarshalOCRPage(*together), MarshalOCRPage(*alone))
        << image.Width << "x" << image.Height;
    tiles = alone->Diagnostics.Tiles;
  }
  EXPECT_GT(tiles, 0);  // the page's
  // And so are the errors of a call: a cancelled one gives the same.
  base::Context cancelled = base::Context::WithCancel(ctx);
  cancelled.Cancel();
  auto stoppedAlone = one->RecognizeStructured(cancelled, pictures[2].first, "en");
  auto stoppedTogether = eight->RecognizeStructured(cancelled, pictures[2].first, "en");
  ASSERT_FALSE(stoppedAlone.ok());
  ASSERT_FALSE(stoppedTogether.ok());
  EXPECT_EQ(stoppedTogether.error().Message(), stoppedAlone.error().Message());
}

TEST(PipelineTest, PassesSideBySideFindWhatPassesOneAfterAnotherFind) {
  // A 1600 x 1440 page of the committed screenshots, two across and four down, English and
  // Chinese alternating: its full pass and four tile passes (two by two) run side by side.
  constexpr int kThreads = 4;
  std::unique_ptr<PaddleEngine> engine = realEngine(nullptr, kThreads);
  ASSERT_NE(engine, nullptr);
  const base::Context ctx = base::Context::Background();
  const imaging::RGBAImage page = screenshotPage(2, 4);
  const paddleDocumentProfile profile = defaultPaddleDocumentProfile();
  auto together = engine->detectPage(ctx, page, profile);
  ASSERT_TRUE(together.ok()) << together.error().Message();

  auto full = engine->detect(ctx, page, 0, 0, page.Width(), page.Height());
  ASSERT_TRUE(full.ok());
  std::vector<paddleRegion> oneByOne = full->Regions;
  for (paddleRegion& region : oneByOne) {
    region.Pass = "full";
  }
  std::vector<detectorTransform> transforms = {full->Transform};
  const std::vector<OCRBox> tiles =
      paddleTileCrops(page.Width(), page.Height(), profile, full->Transform);
  ASSERT_EQ(tiles.size(), 4u);
  for (size_t i = 0; i < tiles.size(); ++i) {
    auto pass = engine->detect(ctx, cropImage(page, tiles[i]), static_cast<int>(tiles[i].X),
                               static_cast<int>(tiles[i].Y), page.Width(), page.Height());
    ASSERT_TRUE(pass.ok());
    transforms.push_back(pass->Transform);
    for (paddleRegion& region : pass->Regions) {
      region.Pass = fmt::format("tile-{:02d}", i + 1);
      oneByOne.push_back(region);
    }
  }

  EXPECT_EQ(together->FullCandidates, full->Regions.size());
  EXPECT_EQ(together->Tiles, tiles.size());
  ASSERT_EQ(together->Transforms.size(), transforms.size());
  for (size_t i = 0; i < transforms.size(); ++i) {
    const detectorTransform& a = together->Transforms[i];
    const detectorTransform& b = transforms[i];
    EXPECT_EQ(std::tie(a.InputWidth, a.InputHeight, a.ScaleX, a.ScaleY, a.OffsetX, a.OffsetY),
              std::tie(b.InputWidth, b.InputHeight, b.ScaleX, b.ScaleY, b.OffsetX, b.OffsetY))
        << i;
  }
  ASSERT_GT(oneByOne.size(), full->Regions.size());  // the tiles find the lines again
  ASSERT_EQ(together->Regions.size(), oneByOne.size());
  for (size_t i = 0; i < oneByOne.size(); ++i) {
    const paddleRegion& a = together->Regions[i];
    const paddleRegion& b = oneByOne[i];
    EXPECT_EQ(a.Pass, b.Pass) << i;
    EXPECT_EQ(a.Box, b.Box) << i;
    EXPECT_EQ(a.DetectorConfidence, b.DetectorConfidence) << i;
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(a.Polygon[k].X, b.Polygon[k].X) << i;
      EXPECT_EQ(a.Polygon[k].Y, b.Polygon[k].Y) << i;
    }
  }

  // A call whose context has ended finds nothing: the full pass's inference is abandoned.
  base::Context cancelled = base::Context::WithCancel(ctx);
  cancelled.Cancel();
  auto stopped = engine->detectPage(cancelled, page, profile);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(base::kCancelled)) << stopped.error().Message();
}

TEST(PipelineTest, TilePassesMapTheirRegionsIntoThePage) {
  std::unique_ptr<PaddleEngine> engine = realEngine();
  ASSERT_NE(engine, nullptr);
  const base::Context ctx = base::Context::Background();
  const imaging::RGBAImage page = loadScreenshot("screenshot-en").Picture;
  // A tile detected in the page and the same pixels detected as a picture of their own find
  // the same regions, shifted by the tile's corner; the pass scales the tile up (to 960 wide).
  const OCRBox tile = {150, 40, 500, 250};
  imaging::RGBAImage alone =
      imaging::RGBAImage::New(static_cast<int>(tile.Width), static_cast<int>(tile.Height));
  for (int y = 0; y < alone.Height(); ++y) {
    std::copy_n(page.At(static_cast<int>(tile.X), static_cast<int>(tile.Y) + y), alone.Width() * 4,
                alone.At(0, y));
  }
  auto inPage = engine->detect(ctx, cropImage(page, tile), static_cast<int>(tile.X),
                               static_cast<int>(tile.Y), page.Width(), page.Height());
  auto byItself = engine->detect(ctx, alone, 0, 0, alone.Width(), alone.Height());
  ASSERT_TRUE(inPage.ok() && byItself.ok());
  EXPECT_EQ(inPage->Transform.InputWidth, 960);
  EXPECT_NEAR(inPage->Transform.ScaleX, 1.92, 1e-9);
  ASSERT_EQ(inPage->Regions.size(), byItself->Regions.size());
  ASSERT_GE(inPage->Regions.size(), 5u);
  for (size_t i = 0; i < inPage->Regions.size(); ++i) {
    for (size_t k = 0; k < 4; ++k) {
      const paddlePoint& a = inPage->Regions[i].Polygon[k];
      const paddlePoint& b = byItself->Regions[i].Polygon[k];
      // Corners clamped to the tile's own edges lie inside the page; the two inputs may differ
      // by rounding in the last bit of a sampling position.
      if (b.X > 0 && b.X < static_cast<double>(tile.Width)) {
        EXPECT_NEAR(a.X, b.X + static_cast<double>(tile.X), 0.05) << i;
      }
      if (b.Y > 0 && b.Y < static_cast<double>(tile.Height)) {
        EXPECT_NEAR(a.Y, b.Y + static_cast<double>(tile.Y), 0.05) << i;
      }
    }
  }
}

TEST(PipelineTest, TileCrops) {
  detectorTransform full;
  full.InputWidth = 960;
  struct Case {
    int width, height;
    std::vector<OCRBox> tiles;
  };
  const std::vector<Case> cases = {
      {900, 600, {}},
      {960, 1000, {{0, 0, 960, 660}, {0, 340, 960, 660}}},
      {2000, 1000, {{0, 0, 1160, 1000}, {840, 0, 1160, 1000}}},
      {600, 900, {}},  // the full pass's input width is 640 for this picture (below)
      {3000, 1000, {{0, 0, 1160, 1000}, {840, 0, 1320, 1000}, {1840, 0, 1160, 1000}}},
  };
  for (const Case& c : cases) {
    detectorTransform t = full;
    if (c.width == 600) {
      t.InputWidth = 640;
      std::vector<OCRBox> tiles =
          paddleTileCrops(c.width, c.height, defaultPaddleDocumentProfile(), t);
      ASSERT_EQ(tiles.size(), 2u);
      EXPECT_EQ(tiles[0], (OCRBox{0, 0, 600, 610}));
      EXPECT_EQ(tiles[1], (OCRBox{0, 290, 600, 610}));
      continue;
    }
    EXPECT_EQ(paddleTileCrops(c.width, c.height, defaultPaddleDocumentProfile(), t), c.tiles)
        << c.width << "x" << c.height;
  }
  EXPECT_EQ(tileGrid(12000, 1000, 8), (std::pair<int, int>{8, 1}));
  EXPECT_EQ(paddleTileCrops(12000, 1000, defaultPaddleDocumentProfile(), full).size(), 8u);
}

TEST(PipelineTest, ReadingOrder) {
  auto region = [](int64_t x, int64_t y, int64_t w, int64_t h, std::string text) {
    paddleRegion r;
    r.Box = {x, y, w, h};
    r.Text = std::move(text);
    return r;
  };
  std::vector<paddleRegion> regions = {
      region(300, 105, 100, 20, "right, a little lower"), region(10, 200, 50, 20, "below"),
      region(10, 100, 100, 20, "left"), region(10, 150, 80, 20, "same x, lower"),
      region(10, 150, 40, 20, "same x and y, smaller")};
  sortPaddleRegions(regions);
  std::vector<std::string> order;
  order.reserve(regions.size());
  for (const paddleRegion& r : regions) {
    order.push_back(r.Text);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"left", "right, a little lower",
                                             "same x and y, smaller", "same x, lower", "below"}));
}

TEST(PipelineTest, ReadingOrderOfLinesThatOverlapInAChain) {
  // Each line shares its band with the next one but not with the one after: "one line" chains
  // down the page, so the order is not transitive (a sort that needs a strict weak order is
  // undefined here).
  std::vector<paddleRegion> regions;
  for (int64_t i = 0; i < 60; ++i) {
    paddleRegion r;
    r.Box = {(i * 37) % 100 * 5, 400 - i * 8, 60, 20};
    r.Text = std::to_string(i);
    regions.push_back(r);
  }
  bool cycle = false;  // a before b before c before a
  for (const paddleRegion& a : regions) {
    for (const paddleRegion& b : regions) {
      for (const paddleRegion& c : regions) {
        cycle =
            cycle || (readingOrderLess(a, b) && readingOrderLess(b, c) && readingOrderLess(c, a));
      }
    }
  }
  ASSERT_TRUE(cycle);
  std::vector<paddleRegion> sorted = regions;
  sortPaddleRegions(sorted);
  std::multiset<std::string> before;
  std::multiset<std::string> after;
  for (size_t i = 0; i < regions.size(); ++i) {
    before.insert(regions[i].Text);
    after.insert(sorted[i].Text);
  }
  EXPECT_EQ(after, before);
  for (size_t i = 1; i < sorted.size(); ++i) {
    EXPECT_FALSE(readingOrderLess(sorted[i], sorted[i - 1]))
        << sorted[i].Text << " belongs before " << sorted[i - 1].Text;
  }
}

TEST(PipelineTest, ReadingOrderOfAChainIsTheInsertionOrder) {
  // Lines of one band chain into the next: the comparison is not transitive here, and the order
  // is the one of a stable insertion sort (a merge sort, for one, gives r2 r0 r5 r4 ...).
  const std::pair<int64_t, int64_t> corners[] = {{20, 118},  {80, 136}, {60, 106}, {100, 118},
                                                 {160, 106}, {80, 112}, {80, 124}, {60, 136}};
  std::vector<paddleRegion> regions;
  for (const auto& [x, y] : corners) {
    paddleRegion r;
    r.Box = {x, y, 60, 20};
    r.Text = "r" + std::to_string(regions.size());
    regions.push_back(r);
  }
  sortPaddleRegions(regions);
  std::vector<std::string> order;
  order.reserve(regions.size());
  for (const paddleRegion& r : regions) {
    order.push_back(r.Text);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"r2", "r4", "r0", "r5", "r6", "r3", "r7", "r1"}));
}

TEST(PipelineTest, ContextErrors) {
  const auto timeout = std::chrono::seconds(180);
  base::Error inner("PaddleOCR detector inference failed: boom");

  base::Context caller = base::Context::WithCancel(base::Context::Background());
  base::Context pipeline = base::Context::WithTimeout(caller, timeout);
  EXPECT_EQ(contextError(caller, pipeline, inner, timeout).Message(), inner.Message());
  caller.Cancel();
  base::Error cancelled = contextError(caller, pipeline, inner, timeout);
  EXPECT_EQ(cancelled.Message(), "OCR cancelled: context canceled");
  EXPECT_TRUE(cancelled.Is(base::kCancelled));

  // A caller's own deadline ends the pipeline context too: the timeout message it is.
  base::Context short_caller =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
  base::Context short_pipeline = base::Context::WithTimeout(short_caller, timeout);
  short_pipeline.Wait();
  base::Error timed_out = contextError(short_caller, short_pipeline, inner, timeout);
  EXPECT_EQ(timed_out.Message(), "OCR timeout after 3m0s: context deadline exceeded");
  EXPECT_TRUE(timed_out.Is(base::kDeadlineExceeded));
}

}  // namespace
}  // namespace quorvanta::ocr
