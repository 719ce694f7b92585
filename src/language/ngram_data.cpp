// The n-gram database that the build converts from eld's data (see CMakeLists.txt), compiled
// into the program so that identification needs no file at run time.
#include <cstddef>

#include "language/ngrams.h"

extern "C" {
extern const char qv_language_ngrams_begin[];
extern const char qv_language_ngrams_end[];
}

// QV_LANGUAGE_NGRAMS is the path of the converted file.
asm(".pushsection .rodata.qv_language_ngrams, \"a\"\n"
    ".balign 16\n"
    ".globl qv_language_ngrams_begin\n"
    "qv_language_ngrams_begin:\n"
    ".incbin \"" QV_LANGUAGE_NGRAMS
    "\"\n"
    ".globl qv_language_ngrams_end\n"
    "qv_language_ngrams_end:\n"
    ".popsection\n");

namespace quorvanta::language {

std::string_view NgramDatabase::Embedded() {
  return {qv_language_ngrams_begin,
          static_cast<size_t>(qv_language_ngrams_end - qv_language_ngrams_begin)};
}

}  // namespace quorvanta::language
