# The launcher's probe in every kind of program tavo-static loads, beside
# the dynamic fixture launcher_probe_prog: a static glibc program at
# 0x400000, a static-pie one, a static musl one and a Go one (standard
# library only, built offline into the build tree's own Go cache).
set(LAUNCHER_PROBE ${CMAKE_CURRENT_SOURCE_DIR}/launcher/launcher_probe_prog.c)
set(LAUNCHER_PROBES)
if(NOT TAVO_SANITIZE AND NOT TAVO_TSAN)
  add_executable(launcher_probe_static ${LAUNCHER_PROBE})
  set_target_properties(launcher_probe_static PROPERTIES POSITION_INDEPENDENT_CODE OFF
                        RUNTIME_OUTPUT_DIRECTORY ${TAVO_FIXTURE_DIR})
  target_link_options(launcher_probe_static PRIVATE -static -no-pie)
  add_executable(launcher_probe_static_pie ${LAUNCHER_PROBE})
  set_target_properties(launcher_probe_static_pie PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TAVO_FIXTURE_DIR})
  target_link_options(launcher_probe_static_pie PRIVATE -static-pie)
  list(APPEND LAUNCHER_PROBES launcher_probe_static launcher_probe_static_pie)
  # The system-call slots as a static program sees them.
  add_executable(trap_slots_static ${CMAKE_CURRENT_SOURCE_DIR}/launcher/trap_slots_prog.c)
  set_target_properties(trap_slots_static PROPERTIES POSITION_INDEPENDENT_CODE OFF
                        RUNTIME_OUTPUT_DIRECTORY ${TAVO_FIXTURE_DIR})
  target_link_options(trap_slots_static PRIVATE -static -no-pie)
  target_link_libraries(trap_slots_static PRIVATE pthread)
  list(APPEND LAUNCHER_PROBES trap_slots_static)

  find_program(MUSL_GCC musl-gcc)
  if(MUSL_GCC)
    add_custom_command(OUTPUT ${TAVO_FIXTURE_DIR}/launcher_probe_musl
      COMMAND ${MUSL_GCC} -static -O1 -o ${TAVO_FIXTURE_DIR}/launcher_probe_musl ${LAUNCHER_PROBE}
      DEPENDS ${LAUNCHER_PROBE} COMMENT "Building the launcher's musl probe")
    list(APPEND LAUNCHER_PROBES ${TAVO_FIXTURE_DIR}/launcher_probe_musl)
  endif()
  find_program(GO_TOOL go)
  if(GO_TOOL)
    tavo_go_program(${TAVO_FIXTURE_DIR}/launcher_probe_go ${CMAKE_CURRENT_SOURCE_DIR}/launcher/goprobe
                    "Building the launcher's Go probe")
    list(APPEND LAUNCHER_PROBES ${TAVO_FIXTURE_DIR}/launcher_probe_go)
  endif()
  add_custom_target(launcher_probes DEPENDS ${LAUNCHER_PROBES})
endif()
