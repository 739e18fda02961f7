# The autodiff benchmark runs its numpy reference script from the source tree.
target_compile_definitions(autodiff_bench PRIVATE VN_BENCH_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
