# The text-to-speech benchmark runs the numpy transcription kept beside it
# and shares the speech tests' material.
if(TARGET tts_model_bench)
  target_compile_definitions(tts_model_bench PRIVATE VN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_include_directories(tts_model_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
