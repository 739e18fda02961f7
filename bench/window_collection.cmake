# The collection benchmark runs the GTK3 tree anchor from the sources.
if(TARGET window_collection_bench)
  target_compile_definitions(window_collection_bench PRIVATE VN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
