# The provider's suites link its objects, so that intake, replies and the
# worker are reached directly; the serving program uses libvelthttp.so as
# the runtime does, through the vnh_ interface alone.
if(NOT TARGET velthttp)
  return()
endif()

add_executable(vn_helper_serve ${CMAKE_CURRENT_LIST_DIR}/serve.cpp)
target_include_directories(vn_helper_serve PRIVATE ${PROJECT_SOURCE_DIR}/provider/include)
target_link_libraries(vn_helper_serve PRIVATE velthttp)
set_target_properties(vn_helper_serve PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VN_HELPER_DIR} BUILD_RPATH ${VN_BIN_DIR})
add_dependencies(vn_test_helpers vn_helper_serve)

add_library(vnh_c_api_check OBJECT ${CMAKE_CURRENT_LIST_DIR}/vnh_c_check.c)
target_include_directories(vnh_c_api_check PRIVATE ${PROJECT_SOURCE_DIR}/provider/include)
target_compile_options(vnh_c_api_check PRIVATE -std=c11 -pedantic -Werror)
add_dependencies(vn_tests vnh_c_api_check)

file(GLOB provider_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src IN LISTS provider_tests)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${src})
  string(REGEX REPLACE "\\.cpp$" "" name ${rel})
  string(REPLACE "/" "_" name ${name})
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE velthttp_objects)
    add_dependencies(${name} velthttp)
  endif()
endforeach()
