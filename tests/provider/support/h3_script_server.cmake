# The scripted HTTP/3 server is compiled into the suites that drive it; it
# stands on the provider's QUIC layer, whose objects those suites link.
if(NOT TARGET velthttp)
  return()
endif()

foreach(name provider_support_h3_script_server_test provider_ws_client_h3_script_test)
  if(TARGET ${name})
    target_sources(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/h3_script_server.cpp)
  endif()
endforeach()

# The server's own suite lies below tests/provider, out of the provider
# fragment's reach.
if(TARGET provider_support_h3_script_server_test)
  target_link_libraries(provider_support_h3_script_server_test PRIVATE velthttp_objects)
  add_dependencies(provider_support_h3_script_server_test velthttp)
endif()
