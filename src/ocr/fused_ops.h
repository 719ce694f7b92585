// The OCR models' own fused operation. scripts/ocr/prepare_models.py rewrites each affine
// hard-swish of the PP-OCRv4 networks (x * s1 + b1 = u, u * clip(u + 3, 0, 6) / 6, then * s2 + b2:
// eight element-wise operations that each read and write the whole tensor) into one node of the
// operation "AffineHardSwish" of the domain "quorvanta", which does the same eight roundings in
// one pass. Every OCR session registers the domain; models without the node run as they are.
#pragma once

#include <onnxruntime_c_api.h>

#include "base/result.h"

namespace quorvanta::ocr {

inline constexpr const char* kFusedDomain = "quorvanta";
inline constexpr const char* kAffineHardSwish = "AffineHardSwish";

// A new domain holding the fused operation, for a session's options; the caller releases it with
// ReleaseCustomOpDomain after every session made with it.
base::Result<OrtCustomOpDomain*> newFusedOpDomain();

}  // namespace quorvanta::ocr
