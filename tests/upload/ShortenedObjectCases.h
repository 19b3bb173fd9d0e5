// The cases of the upload handlers' tests where another client shortens or
// removes an object while a writer holds a change into its old content:
// the old object, the writer's change, what the other client leaves and
// the object the writer's close must leave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavo::test {

struct ShortenedObjectCase {
  const char* what;
  bool removed;
  std::string shorter;  // the object's new content when not removed
};

inline const std::vector<ShortenedObjectCase>& ShortenedObjectCases() {
  static const std::vector<ShortenedObjectCase> cases = {
      {"shortened", false, "abc"}, {"emptied", false, ""}, {"removed", true, ""}};
  return cases;
}

inline const std::string kOldContent(32768, 'o');
inline const std::string kWriterChange = "patched";
inline constexpr uint64_t kWriterChangeAt = 4000;

// What the object holds afterwards: what the other client left, zeros up
// to the old size, and the writer's change over them.
inline std::string AfterTheWriterCloses(const ShortenedObjectCase& c) {
  std::string expected = c.shorter + std::string(kOldContent.size() - c.shorter.size(), '\0');
  return expected.replace(kWriterChangeAt, kWriterChange.size(), kWriterChange);
}

}  // namespace tavo::test
