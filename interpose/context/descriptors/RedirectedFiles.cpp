/*
 * Builds the descriptor registry through a replaceable factory and supplies the default first
 * check of a descriptor.
 */
#include "interpose/context/descriptors/RedirectedFiles.h"

#include "clientfs/PlaceholderFd.h"

namespace {
using Factory = std::unique_ptr<RedirectedFiles> (*)();
constinit Factory g_factory = nullptr;
}  // namespace

void SetRedirectedFilesFactory(std::unique_ptr<RedirectedFiles> (*factory)()) {
  g_factory = factory;
}

std::unique_ptr<RedirectedFiles> MakeRedirectedFiles() {
  if (g_factory) return g_factory();
  return std::make_unique<NoRedirectedFiles>();
}

bool RedirectedFiles::CheckFdRedirected(int fd) {
  if (IsFdRedirected(fd)) return true;
  // Only the call that set the checked mark runs the placeholder test; later calls rely on the
  // redirected mark.
  if (!(MarkFd(fd) && IsDevNullPlaceholder(fd))) return false;
  MarkFdRedirected(fd);
  return true;
}
