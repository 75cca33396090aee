#include "engine/cpu/numeric/ops/blas.hpp"

#include <mutex>

// OpenBLAS's entry points under the build's symbol prefix (NORVA_BLAS_PREFIX, set by
// cmake/blas.cmake: `scipy_` for the package-index build, empty for a system OpenBLAS). The CBLAS
// enumerations are plain ints in the C ABI.
#define NORVA_BLAS_CAT2(a, b) a##b
#define NORVA_BLAS_CAT(a, b) NORVA_BLAS_CAT2(a, b)
#define NORVA_BLAS(name) NORVA_BLAS_CAT(NORVA_BLAS_PREFIX, name)

extern "C" {
void NORVA_BLAS(cblas_sgemm)(int order, int trans_a, int trans_b, int m, int n, int k, float alpha,
                             const float* a, int lda, const float* b, int ldb, float beta, float* c,
                             int ldc);
void NORVA_BLAS(openblas_set_num_threads)(int num_threads);
// 0: built without threads, 1: with its own POSIX thread pool, 2: with OpenMP.
int NORVA_BLAS(openblas_get_parallel)();
}

namespace norva::engine::cpu::numeric::ops::blas {

namespace {

constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;

// How the library is called, settled once before the first product.
struct Setup {
  // A build without threads keeps its work buffers in a pool that is locked only when it was
  // built with USE_LOCKING, which cannot be asked at run time; an OpenMP build relies on OpenMP
  // for its locking. Calls into either are serialised. A build with its own thread pool locks its
  // buffers itself and is called from any number of threads at once.
  bool serialize;
};

const Setup& setup() {
  static const Setup s = [] {
    // A threaded build starts a pool at load time and would split every product over it; with
    // one thread each product runs on the calling thread and the pool's threads stay asleep.
    NORVA_BLAS(openblas_set_num_threads)(1);
    return Setup{NORVA_BLAS(openblas_get_parallel)() != 1};
  }();
  return s;
}

std::mutex& serial_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void sgemm(bool trans_a, bool trans_b, int m, int n, int k, const float* a, int lda, const float* b,
           int ldb, float* c, int ldc, bool accumulate) {
  std::unique_lock<std::mutex> lock;
  if (setup().serialize) lock = std::unique_lock<std::mutex>(serial_mutex());
  NORVA_BLAS(cblas_sgemm)(kRowMajor, trans_a ? kTrans : kNoTrans, trans_b ? kTrans : kNoTrans, m, n,
                          k, 1.0f, a, lda, b, ldb, accumulate ? 1.0f : 0.0f, c, ldc);
}

}  // namespace norva::engine::cpu::numeric::ops::blas
