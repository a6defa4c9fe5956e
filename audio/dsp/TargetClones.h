#pragma once
// An AVX2 copy of a hot loop, chosen when the program loads (an ifunc). ThreadSanitizer
// instruments the chooser, which the loader runs before the sanitizer is set up, and the
// program crashes at start; TSan builds therefore keep the portable copy only. Windows has no
// ifunc: its build keeps the portable copy too.

#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
#define KWELVOX_TARGET_CLONES
#else
#define KWELVOX_TARGET_CLONES __attribute__((target_clones("avx2", "default")))
#endif
