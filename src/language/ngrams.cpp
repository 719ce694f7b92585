/*
 * Turns text into packed n-gram keys and finds each key's language weights in a hash table read
 * from a binary file. SplitWords cuts the text into words, TextWords drops names and lower-cases
 * the rest, and TextNgrams cuts those words into keys through WordNgrams and PackNgram. Parse
 * packs the file's n-grams with the same PackNgram, so keys from both sides can match. Until Parse
 * has filled a database, Find has nothing to return.
 */
#include "language/ngrams.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>

#include "base/format.h"
#include "language/binary_reader.h"
#include "language/script.h"

namespace quorvanta::language {

namespace {

constexpr std::string_view kMagic = "QVNG";
constexpr uint32_t kVersion = 1;
constexpr size_t kMaxNgramBytes = 8;
// eld looks at the first 70 bytes of a word.
constexpr size_t kMaxWordBytes = 70;

// Letters of one family make up a word; a change of family inside a run of letters starts a
// new word ("USBメモリ" is two words). Kana, Hangul and Han form one family, as does the
// prolonged sound mark, which belongs to no script of its own.
int Family(char32_t rune, LetterScript script) {
  switch (script) {
    case LetterScript::kKana:
    case LetterScript::kHangul:
    case LetterScript::kHan:
      return 1;
    case LetterScript::kLatin:
      return 2;
    case LetterScript::kCyrillic:
      return 3;
    case LetterScript::kArabic:
      return 4;
    case LetterScript::kOther:
    case LetterScript::kNone:
      break;
  }
  // Letters outside the named scripts share family 5, so two such scripts side by side are not
  // split.
  return rune == U'\u30FC' || rune == U'\uFF70' ? 1 : 5;
}

bool IsApostrophe(char32_t rune) { return rune == U'\'' || rune == U'`' || rune == U'\u2019'; }

// All capitals ("DNS") or a capital right after a small letter ("OpenOffice"): an acronym or
// a product name, which tells little about the language around it.
bool IsName(const std::u32string& word) {
  int letters = 0;
  bool all_upper = true;
  bool previous_lower = false;
  for (const char32_t rune : word) {
    if (!u_isalpha(static_cast<UChar32>(rune))) {
      // An apostrophe breaks the small-to-capital test, so "l'État" is not taken for a mixed-case
      // name.
      previous_lower = false;
      continue;
    }
    ++letters;
    const bool upper = u_isupper(static_cast<UChar32>(rune)) != 0;
    const bool lower = u_islower(static_cast<UChar32>(rune)) != 0;
    if (upper && previous_lower) {
      return true;
    }
    all_upper = all_upper && upper;
    previous_lower = lower;
  }
  // A lone capital such as "I" is not a name. Letters without case are not upper case, so a Han or
  // Arabic word does not count as one either.
  return letters >= 2 && all_upper;
}

std::vector<std::u32string> SplitWords(std::string_view text) {
  std::vector<std::u32string> words;
  std::u32string current;
  int family = 0;
  char32_t apostrophe = 0;
  const auto finish = [&] {
    if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t size = 0;
    const char32_t rune = base::DecodeRune(text, pos, &size);
    pos += size;
    const LetterScript script = ClassifyLetter(rune);
    if (script != LetterScript::kNone) {
      const int f = Family(rune, script);
      if (f != family) {
        finish();
        family = f;
      }
      // An apostrophe waits until a letter follows: "l'eau" stays one word, while the mark after
      // "dogs" is dropped at the next space. It is added after finish(), so at a change of family
      // it goes to the new word.
      if (apostrophe != 0) {
        current += apostrophe;
        apostrophe = 0;
      }
      current += rune;
    } else if (IsApostrophe(rune) && apostrophe == 0) {
      apostrophe = rune;
    } else {
      // A second apostrophe in a row also lands here and ends the word.
      apostrophe = 0;
      finish();
    }
  }
  finish();
  return words;
}

}  // namespace

NgramKey PackNgram(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxNgramBytes) {
    return 0;
  }
  // The first byte goes lowest: "ab" becomes 0x6261. A zero byte is refused because "a" with and
  // without one would share a key, and key 0 marks an empty slot.
  NgramKey key = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    if (byte == 0) {
      return 0;
    }
    key |= static_cast<NgramKey>(byte) << (8 * i);
  }
  return key;
}

void WordNgrams(std::string_view word, std::vector<NgramKey>& out) {
  const size_t len = std::min(word.size(), kMaxWordBytes);
  if (len == 0) {
    return;
  }
  std::string ngram;
  size_t j = 0;
  // Windows of four bytes start every three bytes, so neighbours share one. The eight bytes of
  // "language" give " lang" and "guag" here and "uage " below; at j = 6 the loop stops, as 10 is
  // not below 8.
  for (; j + 4 < len; j += 3) {
    ngram = j == 0 ? " " : "";
    ngram += word.substr(j, 4);
    out.push_back(PackNgram(ngram));
  }
  // j is still 0 only when the loop did not run, for a word of at most four bytes: "the" becomes
  // the single n-gram " the ".
  ngram = j == 0 ? " " : "";
  ngram += word.substr(len > 4 ? len - 4 : 0);
  ngram += ' ';
  if (const NgramKey key = PackNgram(ngram); key != 0) {
    out.push_back(key);
  }
}

base::Result<NgramDatabase> NgramDatabase::Parse(std::string_view bytes) {
  const auto invalid = [](std::string_view why) {
    return base::Error::Format("read the n-gram database: {}", why);
  };
  BinaryReader in(bytes);
  if (in.Bytes(kMagic.size()) != kMagic) {
    return invalid("not an n-gram database");
  }
  if (const uint32_t version = in.U32(); version != kVersion) {
    return base::Error::Format("read the n-gram database: format version {} is not {}", version,
                               kVersion);
  }
  NgramDatabase db;
  const uint8_t languages = in.U8();
  for (uint8_t i = 0; i < languages; ++i) {
    db.languages_.emplace_back(in.Bytes(2));
  }
  const uint8_t blanks = in.U8();
  for (const char byte : in.Bytes(blanks)) {
    db.blank_bytes_[static_cast<uint8_t>(byte)] = true;
  }
  const uint32_t count = in.U32();
  // A count from a truncated header must not be used to size the table.
  if (in.failed()) {
    return invalid("the file is truncated");
  }
  db.count_ = count;
  // Twice the count, at least 16, rounded up to a power of two: 9 n-grams need 18 and get 32
  // slots. At least half stay empty, which is what ends the probing here and in Find, and the
  // power of two lets a mask wrap the index.
  db.slots_.resize(std::bit_ceil(std::max<size_t>(16, size_t{2} * count)));
  const size_t mask = db.slots_.size() - 1;
  for (uint32_t i = 0; i < count && !in.failed(); ++i) {
    const NgramKey key = PackNgram(in.Bytes(in.U8()));
    const uint8_t weights = in.U8();
    if (in.failed()) {
      break;
    }
    if (key == 0 || weights == 0) {
      return invalid("an n-gram is malformed");
    }
    size_t at = MixBits(key) & mask;
    while (db.slots_[at].key != 0) {
      // Find stops at the first match, so a second entry for the same key could not be reached.
      if (db.slots_[at].key == key) {
        return invalid("an n-gram appears twice");
      }
      at = (at + 1) & mask;
    }
    db.slots_[at] = Slot{key, static_cast<uint32_t>(db.weights_.size()), weights};
    for (uint8_t w = 0; w < weights; ++w) {
      // Braces evaluate from left to right, so the language byte is read before the weight byte.
      const NgramWeight weight{in.U8(), in.U8()};
      // Keeps each stored language a valid index into Languages().
      if (weight.language >= languages) {
        return invalid("an n-gram weighs for an unknown language");
      }
      db.weights_.push_back(weight);
    }
  }
  if (in.failed()) {
    return invalid("the file is truncated");
  }
  if (!in.AtEnd()) {
    return invalid("data after the last n-gram");
  }
  return db;
}

std::span<const NgramWeight> NgramDatabase::Find(NgramKey key) const {
  // A default-constructed database has no slots; size() - 1 would wrap around and the loop would
  // index an empty vector.
  if (key == 0 || slots_.empty()) {
    return {};
  }
  const size_t mask = slots_.size() - 1;
  for (size_t at = MixBits(key) & mask; slots_[at].key != 0; at = (at + 1) & mask) {
    if (slots_[at].key == key) {
      return std::span<const NgramWeight>(weights_).subspan(slots_[at].first, slots_[at].count);
    }
  }
  return {};
}

std::vector<std::string> TextWords(std::string_view text) {
  std::vector<std::u32string> words = SplitWords(text);
  // IsName needs the original case, so this runs before lower-casing. "DNS server" keeps only
  // "server", while "DNS" alone stays and becomes "dns".
  if (std::any_of(words.begin(), words.end(), [](const auto& w) { return !IsName(w); })) {
    std::erase_if(words, IsName);
  }
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::u32string& word : words) {
    std::string& bytes = out.emplace_back();
    for (const char32_t rune : word) {
      base::AppendRune(bytes, static_cast<char32_t>(u_tolower(static_cast<UChar32>(rune))));
    }
  }
  return out;
}

std::vector<NgramKey> NgramDatabase::TextNgrams(std::string_view text) const {
  return TextNgrams(TextWords(text));
}

std::vector<NgramKey> NgramDatabase::TextNgrams(const std::vector<std::string>& words) const {
  std::vector<NgramKey> keys;
  for (const std::string& word : words) {
    // A letter whose first byte the database holds as a space ends a word there.
    const std::string_view bytes = word;
    size_t start = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t size = 0;
      base::DecodeRune(bytes, pos, &size);
      if (blank_bytes_[static_cast<uint8_t>(bytes[pos])]) {
        // The piece before the letter becomes a word of its own and the letter is dropped. An
        // empty piece adds no n-grams.
        WordNgrams(bytes.substr(start, pos - start), keys);
        start = pos + size;
      }
      pos += size;
    }
    WordNgrams(bytes.substr(start), keys);
  }
  // unique removes only equal neighbours, so the keys must be sorted first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace quorvanta::language
