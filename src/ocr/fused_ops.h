// The OCR models' own fused operation. scripts/ocr/prepare_models.py rewrites each affine
// hard-swish of the PP-OCRv4 networks (x * s1 + b1 = u, u * clip(u + 3, 0, 6) / 6, then * s2 + b2:
// eight element-wise operations that each read and write the whole tensor) into one node of the
// operation "AffineHardSwish" of the domain "quorvanta", which does the same eight roundings in
// one pass. Every OCR session registers the domain; models without the node run as they are.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>

#include "base/result.h"

namespace quorvanta::ocr {

inline constexpr const char* kFusedDomain = "quorvanta";
inline constexpr const char* kAffineHardSwish = "AffineHardSwish";

// The constants of one affine hard-swish.
struct affineHardSwishParams {
  float PreScale = 1, PreBias = 0, PostScale = 1, PostBias = 0;
};

// out[i] for in[i], i below n, exactly as the eight ONNX operations give it (in and out may be the
// same memory).
void affineHardSwish(const affineHardSwishParams& params, const float* in, float* out, size_t n);

// A new domain holding the fused operation, for a session's options; the caller releases it with
// ReleaseCustomOpDomain after every session made with it.
base::Result<OrtCustomOpDomain*> newFusedOpDomain();

}  // namespace quorvanta::ocr
