# The edit benchmark runs the GtkTextView anchor from the sources.
if(TARGET window_edit_bench)
  target_compile_definitions(window_edit_bench PRIVATE VN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
