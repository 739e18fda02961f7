# The product benchmark runs its OpenBLAS anchor script from the source tree.
target_compile_definitions(tensor_matmul_bench PRIVATE VN_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
