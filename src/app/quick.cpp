/*
 * Turns the popup's state into JSON: source, target and loading are written even when empty or
 * false, while an empty language, translation or error leaves its key out.
 */
#include "app/quick.h"

namespace quorvanta::app {

base::Json ToJson(const PopupState& state) {
  base::Json j = base::Json::object();
  j["source"] = state.Source;
  j["target"] = state.Target;
  if (!state.DetectedLanguage.empty()) {
    j["detectedLanguage"] = state.DetectedLanguage;
  }
  if (!state.TranslatedText.empty()) {
    j["translatedText"] = state.TranslatedText;
  }
  j["loading"] = state.Loading;
  if (!state.Error.empty()) {
    j["error"] = state.Error;
  }
  return j;
}

}  // namespace quorvanta::app
