# Static musl and Go programs that the launcher's tests and benchmarks run
# under tavo-static. Each adds a custom command that makes `output` and
# appends it to the list named by `list` (when the tool is installed).
find_program(MUSL_GCC musl-gcc)
find_program(GO_TOOL go)

function(add_musl_program output source list)
  if(NOT MUSL_GCC)
    return()
  endif()
  get_filename_component(folder ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${MUSL_GCC} -static -O2 -o ${output} ${source}
    DEPENDS ${source} COMMENT "Building the musl program ${output}")
  set(${list} ${${list}} ${output} PARENT_SCOPE)
endfunction()

# The Go program in `folder` (standard library only, built offline into the
# build tree's own Go cache).
function(add_go_program output folder list)
  if(NOT GO_TOOL)
    return()
  endif()
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E env CGO_ENABLED=0 GOPROXY=off GOFLAGS=-mod=mod
            GOCACHE=${CMAKE_BINARY_DIR}/go/cache GOPATH=${CMAKE_BINARY_DIR}/go/path
            ${GO_TOOL} build -o ${output} .
    WORKING_DIRECTORY ${folder}
    DEPENDS ${folder}/main.go ${folder}/go.mod COMMENT "Building the Go program ${output}")
  set(${list} ${${list}} ${output} PARENT_SCOPE)
endfunction()
