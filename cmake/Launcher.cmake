# tavo-static: the launcher of static programs. launcher/ is its loader and
# program start (the library tavolauncher, which the tests link too);
# launcher/static/ holds what only the program has: main, its stubs'
# resolver and the entry points its static libcurl needs but never calls.
#
# It is a static, non-relocatable program whose text starts at 0x60000000,
# clear of the programs it loads: the core whole (both halves, the real
# back-end factories), glibc's libc.a, the static C++ runtime, LMDB from
# liblmdb.a, libcapstone.a, and libcurl.a with the static archives of its
# dependencies.
file(GLOB LAUNCHER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/launcher/*.cpp)
add_library(tavolauncher STATIC ${LAUNCHER_SOURCES})
# The instruction decoder of the syscall sites: Capstone's static archive,
# in the tests as in the static launcher.
find_library(CAPSTONE_ARCHIVE NAMES libcapstone.a REQUIRED)
target_link_libraries(tavolauncher PUBLIC tavocore ${CAPSTONE_ARCHIVE})
add_dependencies(tavolauncher interposer_tables)

if(NOT TAVO_SANITIZE AND NOT TAVO_TSAN)
  # The core as the launcher links it: without the dynamic loader's forms of
  # the stubs and their resolver, and without LMDB's loader (liblmdb.a
  # serves instead).
  set(LAUNCHER_CORE_EXCLUDE "/(RealFunctions\\.gen|Resolver|LmdbLibrary)\\.cpp\\.o$")
  add_library(tavostaticcore STATIC
    $<FILTER:$<TARGET_OBJECTS:tavobase_objects>,EXCLUDE,${LAUNCHER_CORE_EXCLUDE}>
    $<FILTER:$<TARGET_OBJECTS:tavoshared_objects>,EXCLUDE,${LAUNCHER_CORE_EXCLUDE}>
    $<TARGET_OBJECTS:tavoengine_objects>)
  file(GLOB LAUNCHER_STATIC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/launcher/static/*.cpp
       ${CMAKE_SOURCE_DIR}/launcher/static/*.c)
  add_executable(tavo-static ${LAUNCHER_STATIC_SOURCES} ${TAVO_GEN_DIR}/RealFunctionsStatic.gen.cpp)
  add_dependencies(tavo-static interposer_tables tavostaticcore tavolauncher)
  target_include_directories(tavo-static PRIVATE ${CMAKE_SOURCE_DIR} ${TAVO_GEN_DIR})
  set_target_properties(tavo-static PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  set(LAUNCHER_ARCHIVES curl nghttp2 idn2 ssh2 psl unistring brotlidec brotlicommon ssl crypto
      zstd z pugixml lmdb acl attr capstone)
  set(LAUNCHER_ARCHIVE_PATHS)
  foreach(lib ${LAUNCHER_ARCHIVES})
    find_library(LAUNCHER_LIB_${lib} NAMES lib${lib}.a REQUIRED)
    list(APPEND LAUNCHER_ARCHIVE_PATHS ${LAUNCHER_LIB_${lib}})
  endforeach()
  target_link_options(tavo-static PRIVATE -static -no-pie -Wl,-Ttext-segment=0x60000000
                      -Wl,--wrap=pthread_sigmask)
  target_link_libraries(tavo-static PRIVATE
    -Wl,--start-group $<TARGET_FILE:tavolauncher> $<TARGET_FILE:tavostaticcore> ${LAUNCHER_ARCHIVE_PATHS} -Wl,--end-group
    -static-libstdc++ -static-libgcc -lpthread -ldl)
endif()
