// Test doubles for the quick-translation tests: a translator whose calls the test answers, a
// language identifier with fixed answers, a popup that records what it is told, and a log.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/quick.h"
#include "base/print_logger.h"
#include "language/language.h"
#include "translation/types.h"

namespace quorvanta::app::testing {

// Polls a condition for up to five seconds.
inline bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class Log final : public base::PrintLogger {
 public:
  void Print(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& prefix) {
    for (const auto& line : Lines()) {
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Every Translate call waits until the test answers it (or its context ends).
class ScriptedTranslator : public translation::Translator {
 public:
  base::Result<translation::TranslateResult> Translate(
      const base::Context& ctx, const translation::TranslateRequest& request) override {
    auto id = ctx.OnCancel([this] {
      std::lock_guard inner(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    size_t index = calls_.size();
    calls_.push_back({request, std::nullopt});
    changed_.notify_all();
    changed_.wait(lock, [&] { return calls_[index].answer.has_value() || ctx.Done(); });
    lock.unlock();
    ctx.Unregister(id);
    lock.lock();
    if (!calls_[index].answer) {
      return *ctx.Err();
    }
    return *calls_[index].answer;
  }

  // Answers call `index` once it has been made (given up after five seconds).
  void Answer(size_t index, base::Result<translation::TranslateResult> answer) {
    std::unique_lock lock(mu_);
    if (WaitForCall(lock, index)) {
      calls_[index].answer = std::move(answer);
      changed_.notify_all();
    }
  }
  void AnswerText(size_t index, const std::string& text) {
    Answer(index, translation::TranslateResult{text, "", ""});
  }
  // Call `index` once it has been made; an empty request when it is not made in five seconds.
  translation::TranslateRequest Request(size_t index) {
    std::unique_lock lock(mu_);
    return WaitForCall(lock, index) ? calls_[index].request : translation::TranslateRequest{};
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  bool WaitForCall(std::unique_lock<std::mutex>& lock, size_t index) {
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() > index; });
  }
  struct Call {
    translation::TranslateRequest request;
    std::optional<base::Result<translation::TranslateResult>> answer;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Identifies the texts it was told; everything else is not identified.
class FixedClassifier final : public language::Classifier {
 public:
  explicit FixedClassifier(std::map<std::string, language::Detection> answers)
      : answers_(std::move(answers)) {}
  [[nodiscard]] language::Detection Detect(std::string_view text) const override {
    auto it = answers_.find(std::string(text));
    if (it == answers_.end()) {
      return {"", 0, false, std::string(language::kReasonUnsupported)};
    }
    return it->second;
  }

 private:
  std::map<std::string, language::Detection> answers_;
};

inline language::LanguageIdentifier FixedIdentifier(
    std::map<std::string, language::Detection> answers) {
  return language::LanguageIdentifier(std::make_shared<FixedClassifier>(std::move(answers)));
}

class RecordingPopup final : public Popup {
 public:
  struct Call {
    std::string kind;  // "show", "update" or "hide"
    PopupState state;
    Raise raise;  // of a show
  };
  void Hide() override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({"hide", {}, {}});
    }
    if (handler != nullptr) {
      handler->EndQuickTranslation();
    }
  }
  void Show(const PopupState& state, const Raise& raise) override {
    std::lock_guard lock(mu_);
    calls_.push_back({"show", state, raise});
  }
  void Update(const PopupState& state) override {
    std::lock_guard lock(mu_);
    calls_.push_back({"update", state, {}});
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The state of the last show or update, empty when none.
  PopupState Last() {
    std::lock_guard lock(mu_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->kind != "hide") {
        return it->state;
      }
    }
    return {};
  }
  std::string LastKind() {
    std::lock_guard lock(mu_);
    return calls_.empty() ? "" : calls_.back().kind;
  }

  QuickTranslationHandler* handler = nullptr;

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace quorvanta::app::testing
