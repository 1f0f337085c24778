#pragma once

namespace base {

// Whether the processor runs AVX2 instructions; code compiled for it is chosen at run time, as
// the build targets every x86-64 processor. Any thread.
inline bool HaveAvx2() {
#if defined(__x86_64__)
  static const bool have = [] {
    __builtin_cpu_init();  // may run before the library's own start-up code
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
#else
  return false;
#endif
}

// Whether the processor runs SSSE3 instructions (byte shuffles, 16-bit absolute values). Any
// thread.
inline bool HaveSsse3() {
#if defined(__x86_64__)
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
#else
  return false;
#endif
}

}  // namespace base
