# The exhaustive and MPFR checks of the f32 GELU (bench/gelu_check.cpp): a
# tool run by hand, not a benchmark; built only where MPFR's headers are.
find_path(VN_MPFR_INCLUDE mpfr.h)
find_library(VN_MPFR_LIBRARY mpfr)
if(VN_MPFR_INCLUDE AND VN_MPFR_LIBRARY)
  add_executable(gelu_check ${CMAKE_CURRENT_SOURCE_DIR}/gelu_check.cpp)
  target_include_directories(gelu_check PRIVATE ${VN_MPFR_INCLUDE})
  target_link_libraries(gelu_check PRIVATE vnrt_static ${VN_MPFR_LIBRARY} Threads::Threads)
  set_target_properties(gelu_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(vn_benches gelu_check)
endif()
