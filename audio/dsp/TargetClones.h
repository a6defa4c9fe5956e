#pragma once
// An AVX2 copy of a hot loop, chosen when the program loads (an ifunc). ThreadSanitizer
// instruments the chooser, which the loader runs before the sanitizer is set up, and the
// program crashes at start; TSan builds therefore keep the portable copy only. Windows has no
// ifunc: its build keeps the portable copy too.
//
// KWELVOX_FMA_CLONES: the same with fused multiply-adds (x86-64-v3), for a loop bound by the
// sums on a recursion's chain. Its results differ from the portable copy's in the last bits,
// so it is not for a loop whose output a test compares bit for bit across machines.

#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
#define KWELVOX_TARGET_CLONES
#define KWELVOX_HAVE_CLONES 0
#else
#define KWELVOX_TARGET_CLONES __attribute__((target_clones("avx2", "default")))
// A loop may also be written twice, for target("avx2") and target("default"), where the AVX2
// copy wants vectors wider than an SSE register.
#define KWELVOX_HAVE_CLONES 1
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(_WIN32)
#define KWELVOX_FMA_CLONES __attribute__((target_clones("arch=x86-64-v3", "default"), optimize("fp-contract=fast")))
#else
#define KWELVOX_FMA_CLONES
#endif
