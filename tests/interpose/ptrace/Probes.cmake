# The static program the path handlers' tests trace: one
# descriptor-relative call per run.
if(NOT TAVO_SANITIZE AND NOT TAVO_TSAN)
  add_executable(at_calls_static ${CMAKE_CURRENT_SOURCE_DIR}/interpose/ptrace/at_calls_static.c)
  set_target_properties(at_calls_static PROPERTIES POSITION_INDEPENDENT_CODE OFF
                        RUNTIME_OUTPUT_DIRECTORY ${TAVO_FIXTURE_DIR})
  target_link_options(at_calls_static PRIVATE -static -no-pie)
  list(APPEND TEST_FIXTURES at_calls_static)
  find_program(MUSL_GCC musl-gcc)
  if(MUSL_GCC)
    set(AT_CALLS ${CMAKE_CURRENT_SOURCE_DIR}/interpose/ptrace/at_calls_static.c)
    add_custom_command(OUTPUT ${TAVO_FIXTURE_DIR}/at_calls_musl
      COMMAND ${MUSL_GCC} -static -O1 -o ${TAVO_FIXTURE_DIR}/at_calls_musl ${AT_CALLS}
      DEPENDS ${AT_CALLS} COMMENT "Building the musl file-call program")
    add_custom_target(at_calls_musl DEPENDS ${TAVO_FIXTURE_DIR}/at_calls_musl)
    list(APPEND TEST_FIXTURES at_calls_musl)
  endif()
endif()
# The mount's server, which the integration tests start.
if(TARGET passfs)
  list(APPEND TEST_FIXTURES passfs)
endif()
# The spawn helper of traced posix_spawn calls.
if(TARGET static_ptcs)
  list(APPEND TEST_FIXTURES static_ptcs)
endif()
# A Go program's file calls (threads, ReadDir, Rename, MkdirAll, Chdir).
if(NOT TAVO_SANITIZE AND NOT TAVO_TSAN)
  set(GOFILES_PROGRAM)
  add_go_program(${TAVO_FIXTURE_DIR}/gofiles ${CMAKE_CURRENT_SOURCE_DIR}/interpose/ptrace/gofiles GOFILES_PROGRAM)
  if(GOFILES_PROGRAM)
    add_custom_target(gofiles_program DEPENDS ${GOFILES_PROGRAM})
    list(APPEND TEST_FIXTURES gofiles_program)
  endif()
endif()
# A static program with threads or child processes for the tracer's loop
# (add_static_probe comes with the launcher's probes).
if(NOT TAVO_SANITIZE AND NOT TAVO_TSAN)
  add_static_probe(traced_tree_static ${CMAKE_CURRENT_SOURCE_DIR}/interpose/ptrace/traced_tree_static.c)
  list(APPEND TEST_FIXTURES traced_tree_static)
endif()
