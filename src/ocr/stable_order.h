// Stable sorting for the comparisons of reading and column order, which are not transitive:
// lines that overlap one after another chain across a page, so a sort that assumes a strict
// weak order is undefined for them.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvanta::ocr {

// A stable insertion sort: defined for any comparison, and it leaves no neighbouring pair that
// the comparison orders the other way round.
template <typename T, typename Less>
void stableInsertionSort(std::vector<T>& items, Less less) {
  for (size_t i = 1; i < items.size(); ++i) {
    for (size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) {
      std::swap(items[j], items[j - 1]);
    }
  }
}

}  // namespace quorvanta::ocr
