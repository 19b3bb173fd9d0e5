# The launcher's probe in every kind of program tavo-static loads, beside
# the dynamic fixture launcher_probe_prog: a static glibc program at
# 0x400000, a static-pie one, a static musl one and a Go one (standard
# library only, built offline into the build tree's own Go cache).
include(${CMAKE_SOURCE_DIR}/cmake/StaticPrograms.cmake)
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
  # A static glibc program with threads, at 0x400000.
  function(add_static_probe name source)
    add_executable(${name} ${source})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF
                          RUNTIME_OUTPUT_DIRECTORY ${TAVO_FIXTURE_DIR})
    target_link_options(${name} PRIVATE -static -no-pie)
    target_link_libraries(${name} PRIVATE pthread)
  endfunction()
  # The system-call slots as a static program sees them.
  add_static_probe(trap_slots_static ${CMAKE_CURRENT_SOURCE_DIR}/launcher/trap_slots_prog.c)
  # Sites reached at run time: many threads at once, and code the program
  # writes itself.
  add_static_probe(lazy_patch_static ${CMAKE_CURRENT_SOURCE_DIR}/launcher/lazy_patch_prog.c)
  list(APPEND LAUNCHER_PROBES trap_slots_static lazy_patch_static)

  add_musl_program(${TAVO_FIXTURE_DIR}/launcher_probe_musl ${LAUNCHER_PROBE} LAUNCHER_PROBES)
  add_go_program(${TAVO_FIXTURE_DIR}/launcher_probe_go ${CMAKE_CURRENT_SOURCE_DIR}/launcher/goprobe
                 LAUNCHER_PROBES)
  add_custom_target(launcher_probes DEPENDS ${LAUNCHER_PROBES})
endif()
