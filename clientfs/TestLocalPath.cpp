/*
 * Turns inner paths into local ones by stepping a pointer past the bucket characters, and checks
 * or decodes path texts. LocalPathOf strips the "&" forms first and leaves the single bucket
 * character to MapBucketChar.
 */
#include "clientfs/TestLocalPath.h"

#include <cstring>

namespace {

const char* const kRoot = "/";

// Steps shared by plain texts and the rest after "&/".
const char* MapBucketChar(const char* text) {
  // "#/notes" and "+notes" both give "notes", a relative path. A lone "#" gives the empty text,
  // not the root.
  if (text[0] == '#' || text[0] == '+') return text[1] == '/' ? text + 2 : text + 1;
  if (text[1] == '\0') return kRoot;
  return text + 1;
}

}  // namespace

const char* LocalPathOf(const char* inner) {
  if (!inner || !*inner) return inner ? inner : "";
  if (inner[0] == '&') {
    if (inner[1] == '\0') return inner + 1;
    if (inner[1] != '/') return inner + 1;
    if (inner[2] == '\0') return inner + 2;
    return MapBucketChar(inner + 2);
  }
  // "//x" loses one slash and becomes "/x"; "/x" is returned unchanged.
  if (inner[0] == '/') return inner[1] == '/' ? inner + 1 : inner;
  return MapBucketChar(inner);
}

int TestBucketComponentCount(const char* inner) {
  if (!inner) return 1;
  if (inner[0] == '&') return 2;
  if (inner[0] == '/') return inner[1] == '/' ? 1 : 0;
  return 1;
}

bool IsSimplifiedLocalPath(std::string_view p) {
  if (p.find("//") != std::string_view::npos || p.find("/./") != std::string_view::npos ||
      p.find("/../") != std::string_view::npos || p.find('\\') != std::string_view::npos)
    return false;
  if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") return false;
  if (p.size() >= 3 && p.substr(p.size() - 3) == "/..") return false;
  return true;
}

bool DecodeHardLinkText(std::string& text) {
  if (text.size() < 6 || text.compare(0, 3, "///") != 0) return false;
  // The signed comparison also lets bytes from 0x80 up pass as text[4], because they are negative
  // there.
  if (static_cast<unsigned char>(text[3]) >= 0x80 || static_cast<signed char>(text[4]) > '9')
    return false;
  // The search starts behind the two marker bytes, so a slash among them does not end the prefix.
  // In "///h1/x/y" it finds index 5, and the erase leaves "/x/y".
  size_t slash = text.find('/', 5);
  if (slash == std::string::npos) return false;
  text.erase(0, slash);
  return true;
}
