/*
 * Turns the bytes of a word statistics file into flat arrays and adds up log-likelihoods from
 * them. Parse checks the header, rebuilds the sorted words, and only after the last one, when the
 * totals per language are known, computes the unseen likelihoods and fills an open-addressing hash
 * table. Score finds each word through that table, adds the unseen value for every language and
 * then corrects the languages that showed the word.
 */
#include "language/words.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "base/format.h"
#include "language/binary_reader.h"

namespace quorvanta::language {

namespace {

constexpr std::string_view kMagic = "QVWM";
constexpr uint32_t kVersion = 1;

size_t Hash(std::string_view word) { return MixBits(std::hash<std::string_view>{}(word)); }

}  // namespace

base::Result<WordModel> WordModel::Parse(std::string_view bytes) {
  const auto invalid = [](std::string_view why) {
    return base::Error::Format("read the word statistics: {}", why);
  };
  BinaryReader in(bytes);
  if (in.Bytes(kMagic.size()) != kMagic) {
    return invalid("not a word statistics file");
  }
  if (const uint32_t version = in.U32(); version != kVersion) {
    return base::Error::Format("read the word statistics: format version {} is not {}", version,
                               kVersion);
  }
  WordModel model;
  const uint8_t languages = in.U8();
  for (uint8_t i = 0; i < languages; ++i) {
    model.languages_.emplace_back(in.Bytes(2));
  }
  const uint32_t count = in.U32();
  if (in.failed()) {
    return invalid("the file is truncated");
  }
  std::vector<double> totals(languages, 0);
  std::string previous;
  for (uint32_t i = 0; i < count && !in.failed(); ++i) {
    const uint8_t shared = in.U8();
    const std::string_view rest = in.Bytes(in.U8());
    const uint8_t present = in.U8();
    // One check covers the three reads above; the break leads to the truncation error after the
    // loop.
    if (in.failed()) {
      break;
    }
    if (shared > previous.size()) {
      return invalid("a word is malformed");
    }
    // After "haus", shared 4 and the rest "e" give "hause".
    std::string word = previous.substr(0, shared);
    word += rest;
    if (word.empty() || present == 0) {
      return invalid("a word is malformed");
    }
    // Strictly ascending order also rules out duplicates, so the hash table below can take each
    // word without comparing it with those already in.
    if (i > 0 && word <= previous) {
      return invalid("the words are out of order");
    }
    model.entries_.push_back(Entry{static_cast<uint32_t>(model.words_.size()),
                                   static_cast<uint32_t>(word.size()),
                                   static_cast<uint32_t>(model.gains_.size()), present});
    model.words_ += word;
    for (uint8_t p = 0; p < present; ++p) {
      const uint8_t language = in.U8();
      const uint16_t occurrences = in.U16();
      if (in.failed()) {
        return invalid("the file is truncated");
      }
      if (language >= languages || occurrences == 0) {
        return invalid("a word counts for an unknown language");
      }
      // For 3 occurrences log1p(3 / 0.5) is log 7, which is log(3.5 / 0.5). Added to the unseen
      // value it cancels the 0.5 in there and leaves the full likelihood, so a language without
      // the word needs no Gain.
      totals[language] += occurrences;
      model.gains_.push_back(
          Gain{language, static_cast<float>(std::log1p(occurrences / kWordSmoothing))});
    }
    previous = std::move(word);
  }
  if (in.failed()) {
    return invalid("the file is truncated");
  }
  if (!in.AtEnd()) {
    return invalid("data after the last word");
  }
  // The likelihood of a word in a language: (count + smoothing) / (total + smoothing * words).
  const double words = static_cast<double>(count);
  for (const double total : totals) {
    model.unseen_.push_back(std::log(kWordSmoothing / (total + kWordSmoothing * words)));
  }
  // At least two slots per word keep some slots empty, which is what ends a probe for an unknown
  // word. The power of two lets a mask wrap the index: 100 words get 256 slots.
  model.slots_.resize(std::bit_ceil(std::max<size_t>(16, size_t{2} * count)));
  const size_t mask = model.slots_.size() - 1;
  for (uint32_t i = 0; i < count; ++i) {
    const Entry& e = model.entries_[i];
    size_t at = Hash(std::string_view(model.words_).substr(e.word, e.size)) & mask;
    while (model.slots_[at] != 0) {
      at = (at + 1) & mask;
    }
    model.slots_[at] = i + 1;
  }
  return model;
}

const WordModel::Entry* WordModel::Find(std::string_view word) const {
  // A model without slots would give a mask of all ones and an index past the end.
  if (slots_.empty()) {
    return nullptr;
  }
  const size_t mask = slots_.size() - 1;
  for (size_t at = Hash(word) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const Entry& e = entries_[slots_[at] - 1];
    if (std::string_view(words_).substr(e.word, e.size) == word) {
      return &e;
    }
  }
  return nullptr;
}

void WordModel::Score(std::span<const std::string> words, std::span<double> scores,
                      std::span<int> shown) const {
  // A span shorter than the language list limits the languages scored, so no write goes past its
  // end.
  const size_t languages = std::min({unseen_.size(), scores.size(), shown.size()});
  for (const std::string& word : words) {
    const Entry* e = Find(word);
    if (e == nullptr) {
      continue;
    }
    for (size_t i = 0; i < languages; ++i) {
      scores[i] += unseen_[i];
    }
    for (uint32_t g = e->first; g < e->first + e->count; ++g) {
      if (gains_[g].language < languages) {
        scores[gains_[g].language] += gains_[g].log_ratio;
        ++shown[gains_[g].language];
      }
    }
  }
}

}  // namespace quorvanta::language
