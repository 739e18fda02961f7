# The eight-frame affine kernel of the speech network uses AVX2; the runtime
# picks it only on processors that have it.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/affine_rows_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
