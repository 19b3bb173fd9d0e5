// ObjectRemoteMetadata: what a cloud keeps about an object besides its
// data and user metadata (for S3 its tags and its access-control list), as
// one cloud's client read it, to be written back onto an object by the
// same kind of client. Owned by whoever received it; each cloud client
// derives its own record and refuses the records of other clouds.
#pragma once

#include <memory>

class ObjectRemoteMetadata {
 public:
  virtual ~ObjectRemoteMetadata() = default;

 protected:
  ObjectRemoteMetadata() = default;
};

// A record shared by the steps of one rewrite: read before it, written back after.
using ObjectRemoteMetadataRef = std::shared_ptr<const ObjectRemoteMetadata>;
