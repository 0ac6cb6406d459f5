#pragma once
// Loops over independent elements (running sums side by side, a bootstrap's twisters) run in
// 256-bit vectors where the processor has them: the compiler builds the function twice and
// the loader picks the build that fits the machine. Both builds take the same steps in the
// same order on every element (no contraction, no reassociation), so their results are the
// same bit for bit.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define VELMORA_WIDER_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define VELMORA_WIDER_VECTORS
#endif
