#include "interpose/context/descriptors/RedirectedFiles.h"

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
