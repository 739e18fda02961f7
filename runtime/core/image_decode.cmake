# stb_image is compiled into one file of the runtime; its own warnings are
# not ours to fix.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/image_decode.cpp
  TARGET_DIRECTORY vnrt_objects PROPERTIES COMPILE_OPTIONS "-w")
