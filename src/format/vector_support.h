// Code for instructions beyond the x86-64 baseline, chosen at run time: the
// functions that use them carry [[gnu::target(...)]] (256-bit integer
// vectors: "avx2"; carry-less multiplication: "pclmul") and are called only
// where the check below says so. Everything else keeps the baseline
// instruction set, so one program runs on every x86-64.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QEP_WIDE_VECTORS 1

namespace qep {

// Whether this processor, and its system, run such code.
inline bool wide_vectors_available() { return __builtin_cpu_supports("avx2"); }
inline bool carryless_multiply_available() { return __builtin_cpu_supports("pclmul"); }

}  // namespace qep
#endif
