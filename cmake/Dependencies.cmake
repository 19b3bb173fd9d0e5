# Third-party libraries: Debian's shared libraries (their static archives are
# not all position-independent, and preload is a shared object).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(GTest REQUIRED)
# LMDB's header only: the shared store loads the library when it first opens
# (common/SharePersist/LmdbLibrary.cpp), so nothing links it.
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
