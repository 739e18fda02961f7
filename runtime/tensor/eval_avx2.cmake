# The evaluator's AVX2 bodies need the instructions at compile time; they run
# only when vn_simd_avx2() says so.  Never -mfma: results must not depend on
# fused multiply-adds.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/eval_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
