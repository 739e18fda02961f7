# The HTTP provider binding types its entry points from the provider's own
# interface header.
target_include_directories(vnrt_objects PUBLIC ${PROJECT_SOURCE_DIR}/provider/include)
