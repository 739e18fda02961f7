# The walk benchmark runs the tests' pyatspi tool and the GTK3 anchor.
if(TARGET window_access_walk_bench)
  target_compile_definitions(window_access_walk_bench PRIVATE VN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
