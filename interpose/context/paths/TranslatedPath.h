// TranslatedPath: the answer of every path translation of the context.
// The path is either the caller's own text (not owned) or a block the
// translation allocated with new[] (flag kTpOwned), which the receiver
// gives back with ReleaseTranslatedPath. Plain value; no locks.
#pragma once

#include <cstdint>
#include <string_view>

enum TranslatedPathFlags : uint16_t {
  kTpOwned = 0x01,      // path is a block of the translation
  kTpCloud = 0x10,      // a cloud back end or the virtual root serves it
  kTpRewritten = 0x20,  // the router rewrote it into a local path
};

struct [[nodiscard]] TranslatedPath {
  const char* path = nullptr;
  uint16_t flags = 0;
  uint16_t offset = 0;  // distance back to the start of an owned block

  // Callers send the path to the context at once when either bit is set.
  [[nodiscard]] bool RoutedAtOnce() const { return flags & (kTpCloud | kTpRewritten); }
};

// An owned copy of text.
[[nodiscard]] TranslatedPath OwnedTranslatedPath(std::string_view text, uint16_t flags);
// Frees an owned block and leaves a null path; a path that is not owned is
// only forgotten.
void ReleaseTranslatedPath(TranslatedPath& tp);

// Releases on scope exit; for callers that return early.
class TranslatedPathHolder {
 public:
  explicit TranslatedPathHolder(TranslatedPath tp) : tp_(tp) {}
  ~TranslatedPathHolder() { ReleaseTranslatedPath(tp_); }
  TranslatedPathHolder(const TranslatedPathHolder&) = delete;
  TranslatedPathHolder& operator=(const TranslatedPathHolder&) = delete;
  [[nodiscard]] const TranslatedPath& get() const { return tp_; }

 private:
  TranslatedPath tp_;
};
