# The AVX2 paths of the row kernels; the exports pick them on processors that
# have AVX2 (vnp_cpu), so only this file is built for it.  No -mfma: every
# product is rounded before it is added.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/row_kernels_avx2.cpp
  TARGET_DIRECTORY vnrt_objects PROPERTIES COMPILE_OPTIONS "-mavx2")
