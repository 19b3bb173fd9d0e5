// GSMetaRecord: a GCS listing record that carries the listed object's
// metadata, and whether that metadata came with its ACLs (the "full"
// projection). Made by the GCS listing, kept by the GCS metadata cache. A
// plain value once made; any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "cloud/client/TransportRecord.h"
#include "cloud/gs/protocol/GsTypes.h"

class GSMetaRecord final : public CloudList::TransportRecordUserMeta {
 public:
  GSMetaRecord(char kind, std::string path, std::string name, std::string etag, uint64_t size, uint64_t mtimeMs,
               tavo::gs::ObjectMetadata objectMetadata, uint32_t full)
      : TransportRecordUserMeta(kind, std::move(path), std::move(name), std::move(etag), size, mtimeMs),
        metadata(std::move(objectMetadata)),
        fullProjection(full) {}
  ~GSMetaRecord() override;

  tavo::gs::ObjectMetadata metadata;
  uint32_t fullProjection;  // 1: listed with ACLs ("full"), 0: "noAcl"
};
