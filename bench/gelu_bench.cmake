# The GELU benchmark runs its PyTorch reference script from the source tree.
target_compile_definitions(gelu_bench PRIVATE VN_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
