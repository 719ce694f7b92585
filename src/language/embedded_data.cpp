// The data files of the statistical classifier, compiled into the program so that
// identification needs no file at run time: the n-gram database that the build converts from
// eld's data and the word statistics kept in src/language/data (see CMakeLists.txt).
#include <cstddef>

#include "language/ngrams.h"
#include "language/words.h"

extern "C" {
extern const char qv_language_ngrams_begin[];
extern const char qv_language_ngrams_end[];
extern const char qv_language_words_begin[];
extern const char qv_language_words_end[];
}

// QV_LANGUAGE_NGRAMS and QV_LANGUAGE_WORDS are the paths of the files.
asm(".pushsection .rodata.qv_language_ngrams, \"a\"\n"
    ".balign 16\n"
    ".globl qv_language_ngrams_begin\n"
    "qv_language_ngrams_begin:\n"
    ".incbin \"" QV_LANGUAGE_NGRAMS
    "\"\n"
    ".globl qv_language_ngrams_end\n"
    "qv_language_ngrams_end:\n"
    ".popsection\n"
    ".pushsection .rodata.qv_language_words, \"a\"\n"
    ".balign 16\n"
    ".globl qv_language_words_begin\n"
    "qv_language_words_begin:\n"
    ".incbin \"" QV_LANGUAGE_WORDS
    "\"\n"
    ".globl qv_language_words_end\n"
    "qv_language_words_end:\n"
    ".popsection\n");

namespace quorvanta::language {

std::string_view NgramDatabase::Embedded() {
  return {qv_language_ngrams_begin,
          static_cast<size_t>(qv_language_ngrams_end - qv_language_ngrams_begin)};
}

std::string_view WordModel::Embedded() {
  return {qv_language_words_begin,
          static_cast<size_t>(qv_language_words_end - qv_language_words_begin)};
}

}  // namespace quorvanta::language
