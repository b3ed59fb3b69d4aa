/*
 * Measures unused stack by counting intact fill words upward from the lowest address until the
 * first changed one.
 */
#include "platform/kernel/kernel.h"

namespace kernel {

size_t stack_untouched(const StackView& stack) {
  const uint32_t* word = reinterpret_cast<const uint32_t*>(stack.base);
  const size_t words = stack.size / sizeof(uint32_t);
  size_t n = 0;
  while (n < words && word[n] == kStackFill) n++;
  return n * sizeof(uint32_t);
}

}  // namespace kernel
