# The vector paths of the row kernels; the exports pick them by what the
# processor has (vnp_cpu), so only these files are built for it.  No -mfma:
# every product is rounded before it is added.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/row_kernels_avx2.cpp
  TARGET_DIRECTORY vnrt_objects PROPERTIES COMPILE_OPTIONS "-mavx2")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/row_kernels_avx512.cpp
  TARGET_DIRECTORY vnrt_objects PROPERTIES COMPILE_OPTIONS "-mavx512f")
