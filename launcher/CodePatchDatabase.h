// The code-patch database: each image's syscall sites, kept by image
// identity in a shared store of the user's (one per host, real and
// effective user), so a later start patches an unchanged image without
// sweeping it. The store lives only in the user's private cache folder
// (or the per-user temporary folder), never in a folder others may write:
// its records steer code rewriting. Stored sites are checked against the
// image before use (ScanAndPatchRange).
//
// Thread-safe; the path and the instance are made once per process and
// kept, and the instance's fork handlers are registered with it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/SyscallSites.h"

inline constexpr uint32_t kCodePatchRecordClass = 0x101;
inline constexpr uint32_t kCodePatchTrailer = 0xBAADF00D;

// The stored form of a set: header, identity, value (state word and
// reserved byte), the sites at 20 bytes each, trailer.
[[nodiscard]] std::vector<uint8_t> PackPatchRecordSet(const CodePatchRecordSet& set,
                                                      uint64_t transId);

struct UnPackException : std::runtime_error {
  UnPackException() : std::runtime_error("PackedCodePatchDBRecord::Unpack unexpected issue") {}
};
// A set made of a stored record of recordSize bytes; throws UnPackException
// for a record whose fields do not fit it.
[[nodiscard]] CodePatchRecordSet* UnpackPatchRecordSet(const uint8_t* record, size_t recordSize);

// The store's folder: <private folder>tavo.patchloc.db64.uid.<host>.<ruid>.
// <euid>/persist, "" when no private folder can hold it.
[[nodiscard]] std::string OpenPatchDatabase();
// The database name below the folder (host "?" when it cannot be read).
[[nodiscard]] std::string PatchDatabaseName();

// The stored set of the image with this identity (a new set, the caller's
// for good), or null when none is stored or it cannot be read.
[[nodiscard]] CodePatchRecordSet* LoadPatchRecordSet(const uint8_t* identity, size_t length);
// Stores the set under the identity, replacing what was there.
void StorePatchRecordSet(const CodePatchRecordSet& set, const uint8_t* identity, size_t length);
