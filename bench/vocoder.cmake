# The vocoder benchmark runs the numpy transcriptions kept beside it.
if(TARGET vocoder_bench)
  target_compile_definitions(vocoder_bench PRIVATE VN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
