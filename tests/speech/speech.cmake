# The checksum test compares with zlib's crc32.
if(TARGET speech_crc32_test)
  target_link_libraries(speech_crc32_test PRIVATE z)
endif()
