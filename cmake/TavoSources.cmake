# The core library holds every shared subsystem, so that preload, tavo-static
# and the tests link the same code. Sources are picked up by folder: adding a
# file to a subsystem's folder adds it to the build.
#
#   interpose/exports/  the exported C library functions: preload only
#   engine/             the cloud engine's entry: tavo-engine.so only
#   credmgr/            tavomgr only
#   launcher/           tavo-static only
#   everything else     the core library
#
# The core is two halves. TAVO_ENGINE_DIRS are the cloud layers: what needs
# libcurl, OpenSSL, pugixml or nlohmann-json, and the cloud back ends'
# factories. preload links only the other half (tavobase), without those
# libraries, and loads the cloud engine (tavo-engine.so, built from the
# engine half) with dlopen the first time a cloud back end is needed. A new
# folder under one of these lands in the engine.

set(TAVO_CORE_DIRS libc common tools clientfs interpose locks metacache metadata cloud read readers upload
    cache consolidation posix lib notify twine)
set(TAVO_ENGINE_DIRS cloud/http cloud/s3 cloud/gs cloud/az cloud/objectfs readers read cache metacache
    notify)

function(tavo_glob_dirs out)
  set(sources)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

tavo_glob_dirs(TAVO_CORE_SOURCES ${TAVO_CORE_DIRS})
list(FILTER TAVO_CORE_SOURCES EXCLUDE REGEX "/interpose/exports/")
# passfs and static_ptcs are programs of their own (their CMakeLists.txt).
list(FILTER TAVO_CORE_SOURCES EXCLUDE REGEX "/tools/(passfs|static_ptcs)/")
tavo_glob_dirs(TAVO_ENGINE_SOURCES ${TAVO_ENGINE_DIRS})
set(TAVO_BASE_SOURCES ${TAVO_CORE_SOURCES})
list(REMOVE_ITEM TAVO_BASE_SOURCES ${TAVO_ENGINE_SOURCES})

# State that exists once per process, which preload and the engine share:
# preload links these and the engine reaches them through preload (its
# calls to their functions jump through a table that preload hands over;
# cmake/GenEngineImports.py). An object with a process-wide instance, a
# cache of the process's settings or a lock the two must agree on belongs
# here; the engine's link fails if it needs one of their variables directly.
tavo_glob_dirs(TAVO_SHARED_STATE_SOURCES common/SharePersist)
# The store's visitors hold no state, and the metadata map builds them
# inline (their vtables must be the engine's own).
list(REMOVE_ITEM TAVO_SHARED_STATE_SOURCES ${CMAKE_SOURCE_DIR}/common/SharePersist/SpDirVisitors.cpp)
list(APPEND TAVO_SHARED_STATE_SOURCES
  ${CMAKE_SOURCE_DIR}/common/CloudLog.cpp
  ${CMAKE_SOURCE_DIR}/common/EnvMap.cpp
  ${CMAKE_SOURCE_DIR}/common/Folders.cpp
  ${CMAKE_SOURCE_DIR}/common/GlobalOptions.cpp
  ${CMAKE_SOURCE_DIR}/common/OptionHooks.cpp
  ${CMAKE_SOURCE_DIR}/common/ReaderSettings.cpp
  ${CMAKE_SOURCE_DIR}/common/RetryExponential.cpp
  ${CMAKE_SOURCE_DIR}/common/RuntimeSettings.cpp
  ${CMAKE_SOURCE_DIR}/libc/ProcessId.cpp
  ${CMAKE_SOURCE_DIR}/cloud/client/CloudGlobalMutex.cpp
  ${CMAKE_SOURCE_DIR}/cloud/client/UpstreamManager.cpp
  ${CMAKE_SOURCE_DIR}/metadata/ChangeEvents.cpp
  ${CMAKE_SOURCE_DIR}/upload/WriteCache.cpp)
list(REMOVE_ITEM TAVO_BASE_SOURCES ${TAVO_SHARED_STATE_SOURCES})

# interpose/exports/exports.list drives the interposer tables: the version
# script, the real-function slots and name table, the generated real_ stubs
# and the pass-through skeleton of the exports.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(EXPORTS_LIST ${CMAKE_SOURCE_DIR}/interpose/exports/exports.list)
set(TAVO_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
set(VERSION_SCRIPT ${TAVO_GEN_DIR}/preload.map)
set(TAVO_GENERATED
  ${VERSION_SCRIPT} ${TAVO_GEN_DIR}/RealFunctions.gen.h ${TAVO_GEN_DIR}/RealFunctions.gen.cpp
  ${TAVO_GEN_DIR}/ExportSkeleton.gen.cpp
  ${TAVO_GEN_DIR}/RealFunctionsStatic.gen.cpp)
file(MAKE_DIRECTORY ${TAVO_GEN_DIR})
add_custom_command(
  OUTPUT ${TAVO_GENERATED}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/GenInterposers.py ${EXPORTS_LIST} ${TAVO_GEN_DIR}
  DEPENDS ${EXPORTS_LIST} ${CMAKE_SOURCE_DIR}/cmake/GenInterposers.py
  COMMENT "Generating interposer tables from exports.list")
add_custom_target(interposer_tables DEPENDS ${TAVO_GENERATED})

# Each source is compiled once: the two halves are object libraries, and
# tavocore, which the tests, the benchmarks and the engine link, holds both.
add_library(tavo_base_usage INTERFACE)
target_include_directories(tavo_base_usage INTERFACE ${CMAKE_SOURCE_DIR} ${TAVO_GEN_DIR})
target_link_libraries(tavo_base_usage INTERFACE Threads::Threads PkgConfig::ZSTD ${CMAKE_DL_LIBS})
add_library(tavo_engine_usage INTERFACE)
target_link_libraries(tavo_engine_usage INTERFACE tavo_base_usage
  OpenSSL::Crypto OpenSSL::SSL CURL::libcurl nlohmann_json::nlohmann_json pugixml)

add_library(tavobase_objects OBJECT ${TAVO_BASE_SOURCES}
  ${TAVO_GEN_DIR}/RealFunctions.gen.h ${TAVO_GEN_DIR}/RealFunctions.gen.cpp)
target_link_libraries(tavobase_objects PUBLIC tavo_engine_usage)
add_library(tavoengine_objects OBJECT ${TAVO_ENGINE_SOURCES})
target_link_libraries(tavoengine_objects PUBLIC tavo_engine_usage)
add_library(tavoshared_objects OBJECT ${TAVO_SHARED_STATE_SOURCES})
target_link_libraries(tavoshared_objects PUBLIC tavo_engine_usage)
# preload's objects each put a function or variable in a section of its own,
# so that its link keeps only what the exports reach (--gc-sections): every
# process maps and relocates preload, so less of it means fewer page faults.
foreach(target tavobase_objects tavoshared_objects)
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
endforeach()
add_dependencies(tavobase_objects interposer_tables)
add_dependencies(tavoengine_objects interposer_tables)
add_dependencies(tavoshared_objects interposer_tables)

# tavobase: what preload links. It comes without the cloud libraries, so an
# export that comes to reach the cloud layers fails preload's link (-z defs).
add_library(tavobase STATIC $<TARGET_OBJECTS:tavobase_objects> $<TARGET_OBJECTS:tavoshared_objects>)
target_link_libraries(tavobase PUBLIC tavo_base_usage)
add_library(tavocore STATIC $<TARGET_OBJECTS:tavobase_objects> $<TARGET_OBJECTS:tavoshared_objects>
            $<TARGET_OBJECTS:tavoengine_objects>)
target_link_libraries(tavocore PUBLIC tavo_engine_usage)

# The bridge to the shared state: the engine's stubs and preload's table,
# generated from what the shared objects define.
set(TAVO_BRIDGE ${TAVO_GEN_DIR}/EngineImports.S ${TAVO_GEN_DIR}/SharedServices.S)
add_custom_command(
  OUTPUT ${TAVO_BRIDGE}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/GenEngineImports.py ${CMAKE_NM} ${TAVO_GEN_DIR}
          $<TARGET_OBJECTS:tavoshared_objects>
  DEPENDS $<TARGET_OBJECTS:tavoshared_objects> ${CMAKE_SOURCE_DIR}/cmake/GenEngineImports.py
  COMMAND_EXPAND_LISTS
  COMMENT "Generating the engine's bridge to the shared state")

# preload: exports only the interposed C functions, listed one a line in
# interpose/exports/exports.list; the version script is generated from it.
if(NOT TAVO_SANITIZE)
  file(GLOB_RECURSE PRELOAD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/interpose/exports/*.cpp)
  add_library(preload SHARED ${PRELOAD_SOURCES} ${TAVO_GEN_DIR}/ExportSkeleton.gen.cpp
              ${TAVO_GEN_DIR}/SharedServices.S)
  add_dependencies(preload interposer_tables)
  target_compile_options(preload PRIVATE -ffunction-sections -fdata-sections)
  set_target_properties(preload PROPERTIES PREFIX "" OUTPUT_NAME "preload"
                        LINK_DEPENDS "${VERSION_SCRIPT};${CMAKE_SOURCE_DIR}/cmake/preload-start-order.ld;${CMAKE_SOURCE_DIR}/cmake/preload-cold-bss.ld")
  # Only the core's objects that the exports reach are linked, and only the
  # shared libraries those objects call are recorded as needed: every process
  # loads preload, and most of them never touch the cloud layers.
  target_link_libraries(preload PRIVATE
    tavobase -Wl,--as-needed
    # The C++ runtime is linked in, but the unwinder is the system's
    # libgcc_s: glibc unwinds a cancelled thread with it, and the landing
    # pads of our frames must be entered by the same unwinder.
    -static-libstdc++ -shared-libgcc
    -Wl,--exclude-libs,ALL -Wl,--version-script=${VERSION_SCRIPT} -Wl,-z,defs
    # Start-up cost: unreached sections dropped, and the relative
    # relocations packed (a few hundred bytes instead of one 24-byte record
    # each), which the loader reads at every start.
    -Wl,--gc-sections -Wl,-z,pack-relative-relocs
    # The compiler refers to the pure-virtual handler weakly, so nothing
    # pulls the runtime's definition in: each vtable slot of a pure virtual
    # function would cost a failed search of every loaded object at every
    # start. Linked in (and hidden) those slots are packed relative ones.
    -Wl,--undefined=__cxa_pure_virtual
    # The functions a process that touches no cloud path runs, laid out
    # together: each 64 KB block of code the start touches is a page fault
    # (scripts/preload-start-order.py writes the list).
    -Wl,-T,${CMAKE_SOURCE_DIR}/cmake/preload-start-order.ld
    # Large buffers the start never writes go after the rest of .bss.
    -Wl,-T,${CMAKE_SOURCE_DIR}/cmake/preload-cold-bss.ld
    # Runnable as a program (the banner): an entry point and, from
    # interpose/exports/startup/Banner.cpp, an .interp section.
    -Wl,-e,InterposerEntryPoint
    # Allocation calls of the core and the static C++ runtime go to the
    # private allocator (interpose/exports/startup/AllocatorBinding.cpp).
    -Wl,--wrap=malloc,--wrap=free,--wrap=realloc,--wrap=calloc,--wrap=posix_memalign
    -Wl,--wrap=malloc_usable_size,--wrap=strdup)
  target_include_directories(preload PRIVATE ${CMAKE_SOURCE_DIR})
endif()

# tavo-engine.so: the cloud layers, which preload loads beside itself with
# dlopen when a process first needs a cloud back end
# (interpose/exports/engine/CloudEngineLoader.cpp). It exports only its entry
# (cmake/tavo-engine.map); the C++ runtime and the core's objects it reaches
# are linked in and hidden like preload's, so a program's own libcurl,
# OpenSSL or C++ runtime keeps working. Its allocations take the same
# private allocator as preload's, and its function-local statics the same
# fork-safe guards.
if(NOT TAVO_SANITIZE)
  set(ENGINE_VERSION_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/tavo-engine.map)
  file(GLOB_RECURSE ENGINE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/engine/*.cpp)
  # What the engine copies: the core without the shared state.
  add_library(tavoenginecopies STATIC $<TARGET_OBJECTS:tavobase_objects>
              $<TARGET_OBJECTS:tavoengine_objects>)
  add_library(tavo-engine SHARED ${ENGINE_SOURCES} ${TAVO_GEN_DIR}/EngineImports.S
    ${CMAKE_SOURCE_DIR}/interpose/exports/startup/AllocatorBinding.cpp
    ${CMAKE_SOURCE_DIR}/interpose/exports/startup/StaticGuards.cpp)
  set_target_properties(tavo-engine PROPERTIES PREFIX "" OUTPUT_NAME "tavo-engine"
                        LINK_DEPENDS ${ENGINE_VERSION_SCRIPT})
  target_link_libraries(tavo-engine PRIVATE
    tavoenginecopies tavo_engine_usage -Wl,--as-needed -static-libstdc++ -shared-libgcc
    -Wl,--exclude-libs,ALL -Wl,--version-script=${ENGINE_VERSION_SCRIPT} -Wl,-z,defs
    -Wl,--wrap=malloc,--wrap=free,--wrap=realloc,--wrap=calloc,--wrap=posix_memalign
    -Wl,--wrap=malloc_usable_size,--wrap=strdup)
  # Building preload builds the engine beside it.
  add_dependencies(preload tavo-engine)
endif()

# tavomgr shares no code with the core beyond the protocol layers: its own
# library of the layers it stands on (the S3 protocol, the HTTP transport,
# common and what they call the C library through), so that it links none
# of the file-system core.
set(TAVO_PROTOCOL_DIRS cloud/s3/protocol cloud/gs/protocol cloud/az/protocol cloud/http common tools libc)
set(TAVO_PROTOCOL_SOURCES)
foreach(dir ${TAVO_PROTOCOL_DIRS})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  list(APPEND TAVO_PROTOCOL_SOURCES ${found})
endforeach()
# BLAKE3's sources are compiled into the core only (cmake/Blake3.cmake).
list(FILTER TAVO_PROTOCOL_SOURCES EXCLUDE REGEX "/common/Blake3Hash\\.cpp$")
list(FILTER TAVO_PROTOCOL_SOURCES EXCLUDE REGEX "/tools/(passfs|static_ptcs)/")
add_library(tavoprotocol STATIC ${TAVO_PROTOCOL_SOURCES} ${TAVO_GEN_DIR}/RealFunctions.gen.cpp)
add_dependencies(tavoprotocol interposer_tables)
target_include_directories(tavoprotocol PUBLIC ${CMAKE_SOURCE_DIR} ${TAVO_GEN_DIR})
target_link_libraries(tavoprotocol PUBLIC
  Threads::Threads OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
  nlohmann_json::nlohmann_json pugixml PkgConfig::ZSTD ${CMAKE_DL_LIBS})

# The credentials manager as a library (the tests call its actions in
# process, over tavocore) and the program tavomgr (over tavoprotocol).
file(GLOB CREDMGR_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/credmgr/*.cpp)
list(FILTER CREDMGR_SOURCES EXCLUDE REGEX "/credmgr/main\\.cpp$")
add_library(tavocredmgr STATIC ${CREDMGR_SOURCES})
target_include_directories(tavocredmgr PUBLIC ${CMAKE_SOURCE_DIR} ${TAVO_GEN_DIR})
target_link_libraries(tavocredmgr PUBLIC nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::Crypto)
execute_process(COMMAND git rev-parse --short=9 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE TAVO_BUILD_HASH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT TAVO_BUILD_HASH)
  set(TAVO_BUILD_HASH 000000000)
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/credmgr/BuildInfo.cpp PROPERTIES
                            COMPILE_DEFINITIONS TAVO_BUILD_HASH="${TAVO_BUILD_HASH}")
add_executable(tavomgr ${CMAKE_SOURCE_DIR}/credmgr/main.cpp)
target_link_libraries(tavomgr PRIVATE tavocredmgr tavoprotocol)
