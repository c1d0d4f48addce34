// The 256 byte values in order of last use, front first.
#pragma once

#include <cstdint>

namespace qep::detail {

class RecencyList {
 public:
  // 255 at the front, 0 at the back.
  RecencyList() {
    for (int i = 0; i < 256; ++i) order_[i] = static_cast<uint8_t>(255 - i);
  }

  uint8_t front() const { return order_[0]; }

  // Returns the rank of a (0 at the front) and moves a to the front.
  uint32_t move_to_front(uint8_t a) {
    uint8_t carried = order_[0];
    if (carried == a) return 0;
    order_[0] = a;
    uint32_t r = 1;
    // Each value before a moves back one place; the list holds every value, so
    // the search ends at a.
    while (order_[r] != a) {
      const uint8_t here = order_[r];
      order_[r] = carried;
      carried = here;
      ++r;
    }
    order_[r] = carried;
    return r;
  }

 private:
  uint8_t order_[256];
};

}  // namespace qep::detail
