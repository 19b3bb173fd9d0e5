#include "readers/RemoteObjectStreamer.h"

#include <strings.h>

bool IsMxfName(const std::string& name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  // A name whose only dot is its first character has no extension.
  if (dot == std::string::npos || dot == base) return false;
  return strcasecmp(name.c_str() + dot, ".mxf") == 0;
}

// The S3 and GCS front ends are built once, here.
#include "readers/GSReaderCloud.h"
#include "readers/S3ReaderCloud.h"
template class RemoteObjectStreamer<S3Client>;
template class RemoteObjectStreamer<GSClient>;
