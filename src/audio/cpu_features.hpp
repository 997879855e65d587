#pragma once
// Which optional instruction sets the processor offers, for the inner loops
// that carry a faster copy for them.

namespace palvren::audio {

inline bool cpu_has_avx2_fma() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace palvren::audio
