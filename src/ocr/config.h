// Readers of the PaddleOCR exporter's YAML files beside the models ("det.yml", "*_rec.yml").
// Only the few keys the engine needs are looked up, wherever they stand in the file.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quorvanta::ocr {

struct detectorConfig {
  int ResizeLong = 960;
  float Threshold = 0.3F;
  float BoxThreshold = 0.6F;
  double UnclipRatio = 1.5;
  std::array<float, 3> Mean{0.485F, 0.456F, 0.406F};
  std::array<float, 3> Std{0.229F, 0.224F, 0.225F};
  int MaxCandidates = 1000;  // 0 or less: no limit
};

struct recognizerConfig {
  int Height = 48;
  int Width = 320;
  int MaxWidth = 320;
  // Entry i is the text of output class i + 1 (class 0 is the CTC blank); the last entry is
  // always the appended space.
  std::vector<std::string> Characters;
};

base::Result<detectorConfig> loadDetectorConfig(const std::string& path);
base::Result<recognizerConfig> loadRecognizerConfig(const std::string& path);

double yamlFloat(const std::vector<std::string_view>& lines, std::string_view key, double fallback);
int yamlInt(const std::vector<std::string_view>& lines, std::string_view key, int fallback);
std::array<float, 3> yamlFloatTriplet(const std::vector<std::string_view>& lines,
                                      std::string_view key, const std::array<float, 3>& fallback);
std::string parseYAMLScalar(std::string_view value);
base::Error errorsUnexpectedConfig(std::string_view kind, const std::string& path);

}  // namespace quorvanta::ocr
