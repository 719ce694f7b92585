/*
 * Runs the show and replace hotkeys around one current session, guarded by mu_. A show press
 * captures the window in front, copies its selection, installs a new session and hands a request
 * to a worker, whose result counts only while session, request and target still match. A replace
 * press pastes the session's finished translation into its origin or, with no session, copies,
 * translates and pastes in one go. Copying, translating and pasting run without mu_, so the
 * session flows check again afterwards that they are still current.
 */
#include "app/hotkey_controller.h"

#include <thread>
#include <utility>

#include "base/format.h"

namespace quorvanta::app {

namespace {

// Clears an atomic flag when it goes out of scope.
class FlagReset {
 public:
  // Create it only after TrySet has succeeded; otherwise it would clear a flag that another thread
  // holds.
  explicit FlagReset(std::atomic<bool>& flag) : flag_(flag) {}
  ~FlagReset() { flag_ = false; }
  FlagReset(const FlagReset&) = delete;
  FlagReset& operator=(const FlagReset&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Test and set are one atomic step, so of two presses at the same moment one gets true and the
// other false.
bool TrySet(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// Nothing is typed into a terminal: a translation with a line break would run as a command there.
constexpr const char* kTerminalRefusal =
    "the source window is a terminal; the translation was not pasted";

}  // namespace

// The fields are filled by position: a changed order in the struct would swap the language codes
// without an error.
QuickTranslationSettings QuickTranslationSettings::From(const config::Config& cfg) {
  return {cfg.DefaultLanguagePair.First.Active, cfg.DefaultLanguagePair.Second.Active,
          cfg.FallbackTargetLanguage.Active,
          std::chrono::milliseconds(cfg.Limits.ClipboardWaitMilliseconds)};
}

// The collaborators are kept as references and are used by the workers too, so they must outlive
// the controller.
HotkeyController::HotkeyController(base::Context ctx, QuickTranslationSettings cfg,
                                   translation::Translator& translator,
                                   const language::LanguageIdentifier& identifier,
                                   SelectionIO& selection, OriginTargets& targets, Popup& popup,
                                   base::PrintLogger& logger)
    : ctx_(std::move(ctx)),
      cfg_(std::move(cfg)),
      translator_(translator),
      identifier_(identifier),
      selection_(selection),
      targets_(targets),
      popup_(popup),
      logger_(logger) {}

// Workers hold a pointer to this object, so they must have ended before its members are destroyed.
HotkeyController::~HotkeyController() { Close(); }

// The caller holds mu_. Cancelling only asks the worker to stop; dropping the session is what
// makes a result that still arrives count for nothing. Without a session this does nothing.
void HotkeyController::invalidateSessionLocked() {
  if (session_ && session_->cancelRequest) {
    session_->cancelRequest->Cancel();
  }
  session_.reset();
}

// The caller holds mu_ and has made sure that there is a session. Of the two error fields the
// popup gets err; translationError stays inside.
PopupState HotkeyController::popupStateLocked() const {
  return {session_->source,         session_->target,  session_->detectedLanguage,
          session_->translatedText, session_->loading, session_->err};
}

// The generation moves on with each accepted show, with EndQuickTranslation and with Close. The
// answer can be outdated once the lock is released, so ShowTranslation checks again under the lock
// that installs the session.
bool HotkeyController::showIsCurrent(uint64_t generation) {
  std::lock_guard lock(mu_);
  return !closed_ && showGeneration_ == generation;
}

// The second value is true when the source was not recognized. With the pair ru and en and the
// fallback fr, Russian text gives ru to en and false, an unrecognized one auto to fr and true.
std::pair<language::Direction, bool> HotkeyController::direction(const std::string& text) {
  auto [resolved, detection] = identifier_.ResolveSource(text, "auto");
  std::string candidate = resolved == "auto" ? "" : resolved;
  return {language::ChooseDirection(candidate, cfg_.First, cfg_.Second, cfg_.Fallback),
          candidate.empty()};
}

// Copies on the caller's thread and returns once the popup shows loading; the translation goes on
// in a worker. A press during another show's copy is dropped, not queued.
void HotkeyController::ShowTranslation(uint32_t pressTime) {
  if (!TrySet(showBusy_)) {
    logger_.Print("show hotkey ignored: previous selection capture is still running");
    return;
  }
  FlagReset reset(showBusy_);
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    // The old session ends before the copy starts, so a replace press during the copy cannot paste
    // the previous translation.
    generation = ++showGeneration_;
    invalidateSessionLocked();
  }
  // Captured before the copy, which may take up to the clipboard wait: by then another window
  // could be in front.
  auto origin = targets_.Capture();
  if (!origin.ok()) {
    logger_.Printf("show hotkey origin target error: {}", origin.error());
    popup_.Hide();
    return;
  }
  // A terminal is sent no Ctrl+C: it would interrupt the program running in it.
  auto [copied, err] =
      origin->Terminal ? selection_.CopyTerminalSelection(ctx_, cfg_.ClipboardWait, origin->Window)
                       : selection_.CopySelection(ctx_, cfg_.ClipboardWait);
  // Checked before the error is looked at, so that a popup hidden during the copy does not come
  // back with a failure.
  if (!showIsCurrent(generation)) {
    return;
  }
  if (err) {
    logger_.Printf("show hotkey clipboard error: {}", *err);
    showFailedSession(generation, std::move(copied.Snapshot), *origin, *err, pressTime);
    return;
  }
  auto [dir, fallback] = direction(copied.Text);
  auto snapshot = std::make_shared<const ClipboardSnapshot>(std::move(copied.Snapshot));
  std::optional<TranslationRequest> request;
  {
    std::lock_guard lock(mu_);
    // Language detection ran without the lock, so the show may have been ended since the first
    // check.
    if (closed_ || showGeneration_ != generation) {
      return;
    }
    auto session = std::make_unique<Session>();
    session->id = ++nextSessionID_;
    session->sourceText = std::move(copied.Text);
    session->clipboard = std::move(snapshot);
    session->origin = *origin;
    session->source = dir.Source;
    session->target = dir.Target;
    session->detectedLanguage = dir.Detected;
    session->directionFallback = fallback;
    session_ = std::move(session);
    // The popup is shown under the same lock and before the worker starts, so the worker's Update
    // cannot come ahead of this Show.
    request = queueTranslationLocked();
    popup_.Show(popupStateLocked(), {pressTime, true});
  }
  startTranslation(std::move(*request));
}

// Installs a session without source text, so that later presses have something to answer to: a
// replace is refused with the copy's error, and a target change translates the empty text. The
// direction is the configured pair, as nothing was detected.
void HotkeyController::showFailedSession(uint64_t generation, ClipboardSnapshot snapshot,
                                         const OriginTarget& origin, const base::Error& err,
                                         uint32_t pressTime) {
  auto shared = std::make_shared<const ClipboardSnapshot>(std::move(snapshot));
  std::lock_guard lock(mu_);
  if (closed_ || showGeneration_ != generation) {
    return;
  }
  auto session = std::make_unique<Session>();
  session->id = ++nextSessionID_;
  session->clipboard = std::move(shared);
  session->origin = origin;
  session->source = cfg_.First;
  session->target = cfg_.Second;
  // Kept apart from err, which each refusal overwrites: repeated replace presses then quote the
  // original failure and not the previous refusal.
  session->translationError = err.Message();
  session->err = err.Message();
  session_ = std::move(session);
  popup_.Show(popupStateLocked(), {pressTime, true});
}

// The caller holds mu_, has a session and must pass the result to startTranslation, which runs the
// worker announced by Add. Adding under mu_ puts it before the Wait of any Close that follows. The
// old text is cleared with its target, so it cannot be pasted under the new one.
HotkeyController::TranslationRequest HotkeyController::queueTranslationLocked() {
  Session& s = *session_;
  if (s.cancelRequest) {
    s.cancelRequest->Cancel();
  }
  base::Context ctx = base::Context::WithCancel(ctx_);
  s.cancelRequest = ctx;
  ++s.requestGeneration;
  s.loading = true;
  s.translationError.clear();
  s.err.clear();
  s.translatedText.clear();
  s.translationTarget.clear();
  requests_.Add();
  return {s.id,
          s.requestGeneration,
          ctx,
          {s.sourceText, s.source, s.target},
          {s.source, s.target, s.detectedLanguage},
          s.directionFallback};
}

void HotkeyController::startTranslation(TranslationRequest request) {
  requests_.Run([this, request = std::move(request)] {
    runTranslation(request);
    request.ctx.Cancel();
  });
}

// Shared by the worker and the one-step form, so that both ask for an unrecognized source in the
// same way.
base::Result<translation::TranslateResult> HotkeyController::translateQuick(
    const base::Context& ctx, const std::string& text, const language::Direction& direction,
    bool fallback) {
  return translator_.Translate(ctx, {text, fallback ? "auto" : direction.Source, direction.Target});
}

void HotkeyController::runTranslation(const TranslationRequest& request) {
  auto started = base::Clock::now();
  auto result =
      translateQuick(request.ctx, request.request.Text, request.direction, request.fallback);
  // Turned into an error here, so that a blank reply takes the same path as a failed request and
  // blocks a later replace.
  if (result.ok() && Blank(result->Text)) {
    result = base::Error("received an empty translation");
  }
  {
    std::lock_guard lock(mu_);
    // Both numbers are needed. The first requests of sessions 1 and 2 both have generation 1 and
    // differ only by id; after a target change the id stays and the generation goes from 1 to 2.
    // An outdated result is dropped without a log line.
    if (closed_ || !session_ || session_->id != request.sessionID ||
        session_->requestGeneration != request.generation ||
        session_->target != request.request.Target) {
      return;
    }
    Session& s = *session_;
    s.loading = false;
    s.cancelRequest.reset();
    if (!result.ok()) {
      s.translationError = result.error().Message();
      s.err = s.translationError;
      s.translatedText.clear();
      s.translationTarget.clear();
    } else {
      s.translationError.clear();
      s.err.clear();
      s.translatedText = result->Text;
      s.translationTarget = request.request.Target;
      // The translator's detection replaces the one made before the request; an empty one leaves
      // that in place.
      if (!result->DetectedLanguage.empty()) {
        s.detectedLanguage = result->DetectedLanguage;
      }
    }
    popup_.Update(popupStateLocked());
  }
  auto duration = base::FormatDuration(base::Clock::now() - started);
  size_t chars = base::RuneCount(request.request.Text);
  if (!result.ok()) {
    logger_.Printf("quick translation failed: source={} target={} chars={} duration={} error={}",
                   request.direction.Source, request.direction.Target, chars, duration,
                   result.error());
  } else {
    logger_.Printf("quick translation completed: source={} target={} chars={} duration={}",
                   request.direction.Source, request.direction.Target, chars, duration);
  }
}

// The language is checked before the session, so an unsupported one gives the same error with or
// without a session.
base::Status HotkeyController::ChangeQuickTranslationTarget(const std::string& target) {
  if (target == "auto" || !language::IsSupported(target)) {
    return base::Error::Format("unsupported target language {}", base::Quote(target));
  }
  std::optional<TranslationRequest> request;
  {
    std::unique_lock lock(mu_);
    if (closed_ || !session_) {
      return base::Error("no active quick translation session");
    }
    if (session_->replacing) {
      return base::Error("selection replacement is already in progress");
    }
    if (!targets_.Exists(session_->origin)) {
      invalidateSessionLocked();
      // Unlocked before Hide: a popup that answers with EndQuickTranslation on this thread would
      // wait for mu_ forever.
      lock.unlock();
      base::Error err(
          "source window is no longer available; the quick translation session has ended");
      logger_.Printf("quick translation target change failed: {}", err);
      popup_.Hide();
      return err;
    }
    // Nothing changes, but the page, which shows loading since the choice, gets the state.
    if (target == session_->target &&
        (session_->loading || session_->translationTarget == target)) {
      popup_.Update(popupStateLocked());
      return base::Ok();
    }
    // Choosing the same target after a failure gets here too, since a failure leaves
    // translationTarget empty, and so works as a retry.
    session_->target = target;
    request = queueTranslationLocked();
    popup_.Update(popupStateLocked());
  }
  startTranslation(std::move(*request));
  return base::Ok();
}

// Raising the generation also stops a show that is still copying and has no session yet.
void HotkeyController::EndQuickTranslation() {
  std::lock_guard lock(mu_);
  ++showGeneration_;
  invalidateSessionLocked();
}

void HotkeyController::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    ++showGeneration_;
    invalidateSessionLocked();
  }
  // Waits without mu_, because a worker takes mu_ before it can end.
  requests_.Wait();
}

// --- Replacement -----------------------------------------------------------------------------

void HotkeyController::ReplaceSelection() { ReplaceSelection(0); }

// Preparing has three outcomes: false means no session, so the one-step form runs; true with a
// replacement means paste it; true without one means refused and already reported.
void HotkeyController::ReplaceSelection(uint32_t pressTime) {
  if (!TrySet(replaceBusy_)) {
    // The running replacement may be between its activation of the origin and its paste: the
    // error is shown without taking the focus from the window the paste goes to.
    failReplace(base::Error("hotkey replacement is already in progress"), {pressTime, false});
    return;
  }
  FlagReset reset(replaceBusy_);
  std::optional<LinkedReplacement> replacement;
  if (!prepareLinkedReplacement(replacement)) {
    replaceDirectly(pressTime);
  } else if (replacement) {
    replaceFromSession(*replacement);
  }
}

bool HotkeyController::prepareLinkedReplacement(std::optional<LinkedReplacement>& replacement) {
  std::unique_lock lock(mu_);
  if (!session_) {
    // The old session is gone and the new one not yet there. The one-step form would now copy at
    // the same time as the show.
    if (showBusy_) {
      logger_.Print(
          "linked replace rejected: quick translation selection capture is still running");
      return true;
    }
    return false;
  }
  Session& s = *session_;
  if (!targets_.Exists(s.origin)) {
    s.err = "source window is no longer available; the quick translation session has ended";
    // Taken while the session still exists, since the popup needs its fields together with the
    // error.
    PopupState state = popupStateLocked();
    std::string message = s.err;
    invalidateSessionLocked();
    popup_.Update(state);
    lock.unlock();
    logger_.Printf("linked replace rejected: {}", message);
    popup_.Hide();
    return true;
  }
  // The order picks the message. The terminal comes first, so it is named even while loading, and
  // a failure comes before the missing text that it causes.
  std::string refusal;
  if (s.origin.Terminal) {
    refusal = kTerminalRefusal;
  } else if (s.replacing) {
    refusal = "selection replacement is already in progress";
  } else if (s.loading) {
    refusal = "translation for the selected language is still in progress";
  } else if (!s.translationError.empty()) {
    refusal = fmt::format("the last translation failed: {}", s.translationError);
  } else if (Blank(s.translatedText)) {
    refusal = "no completed translation is available for replacement";
  } else if (s.translationTarget != s.target) {
    refusal = "the completed translation is for a previously selected language";
  }
  if (!refusal.empty()) {
    s.err = refusal;
    popup_.Update(popupStateLocked());
    logger_.Printf("linked replace rejected: {}", refusal);
    return true;
  }
  // Set under the lock that made the checks; it blocks target changes until the replacement fails
  // or the session ends.
  s.replacing = true;
  replacement = LinkedReplacement{s.id,
                                  s.translatedText,
                                  s.clipboard,
                                  s.origin,
                                  s.source,
                                  s.target,
                                  base::RuneCount(s.sourceText)};
  return true;
}

// The check goes into PasteText as a function holding its own copy of the origin, so it can run at
// the paste and not just before the call.
PasteGuard HotkeyController::originGuard(const OriginTarget& origin) {
  return [this, origin]() -> base::Status {
    if (!targets_.IsActive(origin)) {
      return base::Error("the source window is no longer in front; text was not pasted");
    }
    return base::Ok();
  };
}

void HotkeyController::replaceFromSession(const LinkedReplacement& replacement) {
  // Only a vanished window ends the session. After a failed activation or paste it is kept with
  // its text, and the next press can try again.
  if (!targets_.Exists(replacement.origin)) {
    failLinkedReplacement(
        replacement.sessionID,
        base::Error("source window is no longer available; text was not replaced"), true);
    return;
  }
  auto started = base::Clock::now();
  if (auto s = targets_.Activate(ctx_, replacement.origin); !s.ok()) {
    failLinkedReplacement(
        replacement.sessionID,
        base::Error::Wrap(s.error(), "failed to restore focus to the source field: {}", s.error()),
        false);
    return;
  }
  // Activation takes time, in which the popup may have been hidden or a new show begun.
  if (!linkedReplacementIsCurrent(replacement.sessionID)) {
    return;
  }
  // The snapshot dates from the show, so the clipboard returns to its contents of that time, even
  // if something was copied since.
  if (auto s = selection_.PasteText(ctx_, replacement.text, *replacement.clipboard,
                                    originGuard(replacement.origin));
      !s.ok()) {
    failLinkedReplacement(replacement.sessionID, s.error(), false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // A show during the paste may have installed another session, which must stay.
    if (session_ && session_->id == replacement.sessionID) {
      invalidateSessionLocked();
    }
  }
  popup_.Hide();
  logger_.Printf("linked replace completed: source={} target={} chars={} duration={}",
                 replacement.source, replacement.target, replacement.chars,
                 base::FormatDuration(base::Clock::now() - started));
}

bool HotkeyController::linkedReplacementIsCurrent(uint64_t sessionID) {
  std::lock_guard lock(mu_);
  return !closed_ && session_ && session_->id == sessionID && session_->replacing;
}

// If the session has been replaced meanwhile, its successor is left untouched and the failure is
// logged.
void HotkeyController::failLinkedReplacement(uint64_t sessionID, const base::Error& err, bool end) {
  {
    std::lock_guard lock(mu_);
    if (session_ && session_->id == sessionID) {
      session_->replacing = false;
      session_->err = err.Message();
      PopupState state = popupStateLocked();
      if (end) {
        invalidateSessionLocked();
      }
      popup_.Update(state);
    }
  }
  logger_.Printf("linked replace failed: {}", err);
  if (end) {
    popup_.Hide();
  }
}

// Runs from copy to paste on the caller's thread and leaves no session behind. Success is only
// logged; failures open the popup.
void HotkeyController::replaceDirectly(uint32_t pressTime) {
  auto origin = targets_.Capture();
  if (!origin.ok()) {
    failReplace(origin.error(), {pressTime, true});
    return;
  }
  if (origin->Terminal) {
    failReplace(base::Error(kTerminalRefusal), {pressTime, true});
    return;
  }
  auto [copied, err] = selection_.CopySelection(ctx_, cfg_.ClipboardWait);
  if (err) {
    failReplace(*err, {pressTime, true});
    return;
  }
  auto [dir, fallback] = direction(copied.Text);
  auto started = base::Clock::now();
  auto result = translateQuick(ctx_, copied.Text, dir, fallback);
  if (!result.ok()) {
    failReplace(result.error(), {pressTime, true});
    return;
  }
  // Pasting a blank text would wipe out the user's selection.
  if (Blank(result->Text)) {
    failReplace(base::Error("received an empty translation; the source text was not changed"),
                {pressTime, true});
    return;
  }
  if (auto s = selection_.PasteText(ctx_, result->Text, copied.Snapshot, originGuard(*origin));
      !s.ok()) {
    failReplace(s.error(), {pressTime, true});
    return;
  }
  logger_.Printf("replace hotkey translation completed: source={} target={} chars={} duration={}",
                 dir.Source, dir.Target, base::RuneCount(copied.Text),
                 base::FormatDuration(base::Clock::now() - started));
}

// Builds a state with nothing but the error and takes no lock, so the running replacement's
// session is not touched.
void HotkeyController::failReplace(const base::Error& err, const Raise& raise) {
  logger_.Printf("replace hotkey failed: {}", err);
  PopupState state;
  state.Error = err.Message();
  popup_.Show(state, raise);
}

}  // namespace quorvanta::app
