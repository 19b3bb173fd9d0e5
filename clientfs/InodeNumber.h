// Device and inode numbers of routed paths. NameCode turns a back end's
// scheme name into the st_dev of its files; MakeInodeNumber gives the st_ino
// of a path and of its directory entries. Both are pure, stable across
// processes and releases (they end up in programs' caches and archives),
// thread-safe, and allocate only for the joined hash input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Up to eight bytes packed big-endian; a longer name keeps its leading bytes
// and packs its "marker" bytes (digits, capitals, the byte after "-" or "_")
// behind them, so "testLocal" and "testMinLocal" stay apart.
[[nodiscard]] uint64_t NameCode(std::string_view name);

// Without a directory: CityHash64 of the name with bits 63 and 31 set. With
// one (an empty one counts): the first two bytes of the name's base name in
// the top 16 bits over the low 48 bits of CityHash64(directory + name without
// one trailing "/"), with bits 63 and 31 set.
[[nodiscard]] uint64_t MakeInodeNumber(std::optional<std::string_view> directory,
                                       std::string_view name);
