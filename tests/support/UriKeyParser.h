// A URI parser for tests and benchmarks over one root ("s3://bucket/"):
// "s3://bucket/dir/f" gives prefix "dir/" and name "f", a key without "/"
// the prefix "/". Parses nothing else.
#pragma once

#include <string>
#include <string_view>

#include "cloud/client/CloudClientManager.h"

namespace tavo::test {

class UriKeyParser : public IParseUri {
 public:
  explicit UriKeyParser(std::string root) : root_(std::move(root)) {}
  CLOUDURI ParseUri(std::string_view text) override {
    CLOUDURI uri;
    const std::string key(text.substr(root_.size()));
    const size_t slash = key.rfind('/');
    uri.prefix = slash == std::string::npos ? "/" : key.substr(0, slash + 1);
    uri.name = slash == std::string::npos ? key : key.substr(slash + 1);
    return uri;
  }

 private:
  std::string root_;
};

}  // namespace tavo::test
