# The text benchmark reads the tests' font configuration from the sources.
if(TARGET window_text_bench)
  target_compile_definitions(window_text_bench PRIVATE VN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
if(TARGET window_layers_bench)
  target_compile_definitions(window_layers_bench PRIVATE VN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
