// The quick-translation controller: turns the show and replace hotkeys and the popup's requests
// into quick translations, owns the one current session and decides what the popup shows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/quick.h"
#include "base/context.h"
#include "base/print_logger.h"
#include "base/wait_group.h"
#include "config/config.h"
#include "translation/types.h"

namespace quorvanta::app {

// The settings the controller reads: the default language pair, the fallback target and the
// copy wait ("limits"."clipboardWaitMilliseconds").
struct QuickTranslationSettings {
  std::string First;
  std::string Second;
  std::string Fallback;
  std::chrono::milliseconds ClipboardWait{800};

  static QuickTranslationSettings From(const config::Config& cfg);
};

class HotkeyController final : public QuickTranslationHandler {
 public:
  HotkeyController(base::Context ctx, QuickTranslationSettings cfg,
                   translation::Translator& translator,
                   const language::LanguageIdentifier& identifier, SelectionIO& selection,
                   OriginTargets& targets, Popup& popup, base::PrintLogger& logger);
  ~HotkeyController() override;
  HotkeyController(const HotkeyController&) = delete;
  HotkeyController& operator=(const HotkeyController&) = delete;

  // The show hotkey: copies the selection and shows the popup while the translation runs.
  // `pressTime` is the hotkey press's time (hotkeys::Press::Time), which raises the popup.
  void ShowTranslation(uint32_t pressTime = 0);
  // The replace hotkey, with its press's time, and the popup's replace button.
  void ReplaceSelection(uint32_t pressTime);
  void ReplaceSelection() override;
  base::Status ChangeQuickTranslationTarget(const std::string& target) override;
  void EndQuickTranslation() override;
  void Close();

 private:
  struct Session {
    uint64_t id = 0;
    std::string sourceText;
    std::shared_ptr<const ClipboardSnapshot> clipboard;  // shared: never copied under mu_
    OriginTarget origin;
    std::string source;
    std::string target;
    std::string detectedLanguage;
    std::string translatedText;
    std::string translationTarget;
    bool loading = false;
    std::string translationError;
    std::string err;
    bool replacing = false;
    uint64_t requestGeneration = 0;
    std::optional<base::Context> cancelRequest;
    bool directionFallback = false;
  };
  struct TranslationRequest {
    uint64_t sessionID = 0;
    uint64_t generation = 0;
    base::Context ctx;
    translation::TranslateRequest request;
    language::Direction direction;
    bool fallback = false;
  };
  struct LinkedReplacement {
    uint64_t sessionID = 0;
    std::string text;
    std::shared_ptr<const ClipboardSnapshot> clipboard;
    OriginTarget origin;
    std::string source;
    std::string target;
    size_t chars = 0;
  };

  void invalidateSessionLocked();
  [[nodiscard]] PopupState popupStateLocked() const;
  bool showIsCurrent(uint64_t generation);
  void showFailedSession(uint64_t generation, ClipboardSnapshot snapshot,
                         const OriginTarget& origin, const base::Error& err, uint32_t pressTime);
  std::pair<language::Direction, bool> direction(const std::string& text);
  TranslationRequest queueTranslationLocked();
  void startTranslation(TranslationRequest request);
  void runTranslation(const TranslationRequest& request);
  base::Result<translation::TranslateResult> translateQuick(const base::Context& ctx,
                                                            const std::string& text,
                                                            const language::Direction& direction,
                                                            bool fallback);

  // Replacement.
  bool prepareLinkedReplacement(std::optional<LinkedReplacement>& replacement);
  void replaceFromSession(const LinkedReplacement& replacement);
  bool linkedReplacementIsCurrent(uint64_t sessionID);
  void failLinkedReplacement(uint64_t sessionID, const base::Error& err, bool end);
  void replaceDirectly(uint32_t pressTime);
  void failReplace(const base::Error& err, const Raise& raise);
  PasteGuard originGuard(const OriginTarget& origin);

  base::Context ctx_;
  QuickTranslationSettings cfg_;
  translation::Translator& translator_;
  const language::LanguageIdentifier& identifier_;
  SelectionIO& selection_;
  OriginTargets& targets_;
  Popup& popup_;
  base::PrintLogger& logger_;
  std::atomic<bool> showBusy_{false};
  std::atomic<bool> replaceBusy_{false};

  std::mutex mu_;
  std::unique_ptr<Session> session_;
  uint64_t nextSessionID_ = 0;
  uint64_t showGeneration_ = 0;
  bool closed_ = false;
  base::DetachedWorkers requests_;
};

}  // namespace quorvanta::app
