// Four-lane double arithmetic for the row loops of the kernels, and the choice, made once per
// process, between the portable build of a kernel and its build for x86-64 processors with AVX2
// and FMA.
//
// A kernel is written once, as a class template over Isa with a static member function `run`
// marked LOCUSFIT_LANES_INLINE; dispatch<Kernel>(args...) calls the build for the processor at
// hand. Each build is an entry point compiled for its instruction set with the kernel's body
// inlined into it, so that Lanes values never cross a function call: their calling convention
// differs between the two builds. For the same reason the helpers below take and give Lanes by
// reference.
#pragma once

#include <cstring>

namespace lanes {

// Four doubles handled as one value: one AVX register, or two SSE2 registers.
typedef double Lanes __attribute__((vector_size(32)));
// The lane mask a comparison of two Lanes gives: all bits set where it holds.
typedef __typeof__(Lanes{} == Lanes{}) LaneMask;
// Four 64-bit integers, for work on the bits of Lanes.
typedef long long Integers __attribute__((vector_size(32)));

#define LOCUSFIT_LANES_INLINE inline __attribute__((always_inline))

// The instruction set a kernel is built for.
enum class Isa { portable, avx2_fma };

// Four doubles from memory of any alignment, and back.
LOCUSFIT_LANES_INLINE void load(Lanes& v, const double* p) { std::memcpy(&v, p, sizeof(Lanes)); }
LOCUSFIT_LANES_INLINE void store(double* p, const Lanes& v) { std::memcpy(p, &v, sizeof(Lanes)); }

// Every NaN lane of x replaced by 0 (x == x fails only for NaN).
LOCUSFIT_LANES_INLINE void nan_to_zero(Lanes& x) {
    x = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(x) & (x == x));
}

// The sum of the four lanes, added in pairs.
LOCUSFIT_LANES_INLINE double lane_sum(const Lanes& x) { return (x[0] + x[1]) + (x[2] + x[3]); }

// Whether every lane of a mask is set.
LOCUSFIT_LANES_INLINE bool all_lanes(const LaneMask& m) { return m[0] & m[1] & m[2] & m[3]; }

template <template <Isa> class Kernel, typename... Args>
auto run_portable(Args... args) {
    return Kernel<Isa::portable>::run(args...);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define LOCUSFIT_HAVE_AVX2_FMA_BUILD 1

template <template <Isa> class Kernel, typename... Args>
__attribute__((target("avx2,fma"))) auto run_avx2_fma(Args... args) {
    return Kernel<Isa::avx2_fma>::run(args...);
}

// Whether the processor runs AVX2 and FMA instructions: asked once per process.
inline bool cpu_has_avx2_fma() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return has;
}
#endif

// Kernel<isa>::run(args...) for the best instruction set the processor has.
template <template <Isa> class Kernel, typename... Args>
auto dispatch(Args... args) {
#ifdef LOCUSFIT_HAVE_AVX2_FMA_BUILD
    if (cpu_has_avx2_fma()) {
        return run_avx2_fma<Kernel>(args...);
    }
#endif
    return run_portable<Kernel>(args...);
}

}  // namespace lanes
