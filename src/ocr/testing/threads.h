// The thread count of the OCR test engines.
#pragma once

namespace quorvanta::ocr::testing {

// One thread per session: many test programs run at once.
inline constexpr int kThreads = 1;

}  // namespace quorvanta::ocr::testing
