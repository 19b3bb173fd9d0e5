#include "interpose/context/paths/TranslatedPath.h"

#include <cstring>

TranslatedPath OwnedTranslatedPath(std::string_view text, uint16_t flags) {
  char* block = new char[text.size() + 1];
  memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return TranslatedPath{block, static_cast<uint16_t>(flags | kTpOwned), 0};
}

void ReleaseTranslatedPath(TranslatedPath& tp) {
  if ((tp.flags & kTpOwned) && tp.path) delete[] (tp.path - tp.offset);
  tp.path = nullptr;
  tp.flags = 0;
  tp.offset = 0;
}
