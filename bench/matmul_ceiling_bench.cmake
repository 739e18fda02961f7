# The ceiling benchmark runs AVX-512 and FMA code of its own (it checks the
# processor before each row) and includes the runtime's tile source.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/matmul_ceiling_bench.cpp PROPERTIES COMPILE_OPTIONS
  "-mavx512f;-mfma")
