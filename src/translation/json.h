// The request records as the pages send them: strict JSON decoding (unknown keys refused, keys
// matched regardless of letter case, null leaves a field empty).
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "translation/types.h"

namespace quorvanta::translation {

// {"text", "source", "target"}.
base::Status Decode(const base::Json& value, TranslateRequest* out);
// {"dataBase64", "mediaType", "source", "target"}; the default language pair is not part of it.
base::Status Decode(const base::Json& value, ImageTranslateRequest* out);

}  // namespace quorvanta::translation
