# The RTF benchmark's anchor: unrtf, found when configuring (an empty path
# when it is missing, and the benchmark then says so).
find_program(VN_UNRTF unrtf)
if(NOT VN_UNRTF)
  set(VN_UNRTF "")
endif()
target_compile_definitions(window_rtf_bench PRIVATE VN_UNRTF="${VN_UNRTF}")
