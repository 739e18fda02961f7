# Outside anchors the benchmarks print their figures beside: the same
# patterns in Go (built only when `go` is present; nothing else needs it)
# and in plain C.
find_program(VN_GO go)
if(VN_GO)
  set(go_tasks ${CMAKE_BINARY_DIR}/bench/anchors/tasks_go)
  add_custom_command(OUTPUT ${go_tasks}
    COMMAND ${CMAKE_COMMAND} -E env GOCACHE=${CMAKE_BINARY_DIR}/bench/anchors/gocache
            GOPATH=${CMAKE_BINARY_DIR}/bench/anchors/gopath GO111MODULE=off
            ${VN_GO} build -o ${go_tasks} ${CMAKE_CURRENT_SOURCE_DIR}/anchors/tasks.go
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/anchors/tasks.go
    COMMENT "Building the Go anchor tasks_go")
  add_custom_target(vn_go_anchors ALL DEPENDS ${go_tasks})
  add_dependencies(scheduler_bench vn_go_anchors)
  target_compile_definitions(scheduler_bench PRIVATE VN_GO_TASKS="${go_tasks}")
endif()

add_executable(epoll_anchor ${CMAKE_CURRENT_SOURCE_DIR}/anchors/epoll_anchor.c)
target_link_libraries(epoll_anchor PRIVATE Threads::Threads)
set_target_properties(epoll_anchor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/anchors)
add_dependencies(reactor_bench epoll_anchor)
target_compile_definitions(reactor_bench PRIVATE VN_EPOLL_ANCHOR="$<TARGET_FILE:epoll_anchor>")
