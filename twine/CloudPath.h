// The path a cloud back end takes for an object URI of a Twine shadow:
// the text after "scheme://" (the router's inner form, which every back
// end accepts); a text without a scheme is already one. Pure.
#pragma once

#include <string>

namespace twine {

[[nodiscard]] inline std::string CloudPathOf(const std::string& uri) {
  size_t scheme = uri.find("://");
  return scheme == std::string::npos ? uri : uri.substr(scheme + 3);
}

}  // namespace twine
