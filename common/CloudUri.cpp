#include "common/CloudUri.h"

#include <algorithm>
#include <utility>

namespace {

void MoveFields(CLOUDURI& to, CLOUDURI& from) {
  to.account = std::exchange(from.account, {});
  to.bucket = std::exchange(from.bucket, {});
  to.prefix = std::exchange(from.prefix, {});
  to.name = std::exchange(from.name, {});
  to.scheme = std::exchange(from.scheme, {});
}

// The directory part of what follows the first `skip` characters: up to and
// including its last "/", or "/" when it has none.
std::string DirectoryOf(std::string_view rest) {
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(rest.substr(0, slash + 1));
}

// Text after the third "/" (empty when there are fewer than three).
std::string_view AfterThirdSlash(std::string_view text) {
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) return {};
    pos = slash + 1;
  }
  return text.substr(pos);
}

}  // namespace

CLOUDURI::CLOUDURI(CLOUDURI&& other) noexcept { MoveFields(*this, other); }

CLOUDURI& CLOUDURI::operator=(CLOUDURI&& other) noexcept {
  if (this != &other) MoveFields(*this, other);
  return *this;
}

bool CLOUDURI::empty() const {
  return account.empty() && bucket.empty() && prefix.empty() && name.empty() && scheme.empty();
}

std::string CLOUDURI::ComposeBucketPrefix(const CLOUDURI& uri) {
  std::string out = uri.scheme + "://";
  if (!uri.account.empty()) out += uri.account + "/";
  if (!uri.bucket.empty()) out += uri.bucket + "/";
  return out;
}

std::string CLOUDURI::ComposeObjectPath(const CLOUDURI& uri) {
  std::string out = uri.prefix;
  if (!uri.prefix.empty() && uri.prefix.back() != '/' && !uri.name.empty() && uri.name[0] != '/')
    out += '/';
  out += uri.name;
  if (!out.empty() && out[0] == '/') out.erase(0, 1);
  return out;
}

std::string CLOUDURI::ToUri(const CLOUDURI& uri) {
  return ComposeBucketPrefix(uri) + ComposeObjectPath(uri);
}

std::string CloudUriToString(const CLOUDURI& uri) {
  return "[ " + uri.scheme + " + " + uri.account + " + " + uri.bucket + " + " + uri.prefix +
         " + " + uri.name + " ] ";
}

// Every URI parse asks for fields near the front ("s3://bucket/..."), so
// the separators are found one by one, never all counted.
std::string_view SplitFieldView(std::string_view text, char sep, int n, bool keepRest) {
  const size_t first = text.find(sep);
  if (first == std::string_view::npos) return {};
  if (n < 0) {
    const size_t second = text.find(sep, first + 1);
    if (second == std::string_view::npos || text.find(sep, second + 1) == std::string_view::npos) return {};
    return text.substr(text.rfind(sep) + 1);
  }
  size_t start = 0;
  for (int i = 0; i < n; ++i) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) return {};
    start = at + 1;
  }
  if (keepRest) return text.substr(start);
  size_t end = text.find(sep, start);
  return text.substr(start, end == std::string_view::npos ? end : end - start);
}

std::string SplitField(std::string_view text, char sep, int n, bool keepRest) {
  return std::string(SplitFieldView(text, sep, n, keepRest));
}

CLOUDURI ParseGenericUri(std::string_view text, std::string_view scheme) {
  CLOUDURI uri;
  uri.bucket = SplitField(text, '/', 2);
  uri.prefix = DirectoryOf(AfterThirdSlash(text));
  uri.name = SplitField(text, '/', -1);
  uri.scheme = scheme;
  return uri;
}

namespace {

// Whether an S3 text names an access point by its ARN.
bool IsS3ArnText(std::string_view text) {
  return text.find("arn:aws") != std::string_view::npos && std::count(text.begin(), text.end(), ':') <= 6;
}

// An S3 location of bucket: its prefix and name read from text.
CLOUDURI S3UriOfBucket(std::string bucket, std::string_view text) {
  CLOUDURI uri;
  uri.scheme = "s3";
  uri.bucket = std::move(bucket);
  size_t skip = uri.bucket.size() + 6;  // "s3://", the bucket and the "/" behind it
  if (uri.bucket.empty() || text.size() <= skip)
    uri.prefix = "/";
  else
    uri.prefix = DirectoryOf(text.substr(skip));
  uri.name = SplitField(text, '/', -1);
  return uri;
}

// The location of an S3 text that is not an ARN.
CLOUDURI ParsePlainS3Uri(std::string_view text) { return S3UriOfBucket(SplitField(text, '/', 2), text); }

}  // namespace

CLOUDURI ParseS3UriView(std::string_view text) {
  if (!IsS3ArnText(text)) return ParsePlainS3Uri(text);
  std::string arn(text);  // an ARN's text may gain a "/"
  return ParseS3Uri(arn);
}

CLOUDURI ParseS3Uri(std::string& text) {
  if (!IsS3ArnText(text)) return ParsePlainS3Uri(text);
  std::string_view arn = text.size() > 5 ? std::string_view(text).substr(5) : std::string_view();
  size_t first = arn.size() > 1 ? arn.find('/', 1) : std::string_view::npos;
  size_t second = first == std::string_view::npos ? first : arn.find('/', first + 1);
  std::string bucket(second == std::string_view::npos ? arn : arn.substr(0, second));
  if (!text.empty() && text.back() != '/' && std::count(text.begin(), text.end(), '/') <= 3) text += '/';
  return S3UriOfBucket(std::move(bucket), text);
}

CLOUDURI ParseAzureUri(std::string_view text) {
  // Read from views, each field copied once: every stat parses its text.
  CLOUDURI uri;
  uri.scheme = "az";
  uri.account = SplitField(text, '/', 2);
  uri.bucket = SplitField(text, '/', 3);
  uri.prefix = "/";
  if (uri.bucket == ".") {
    uri.bucket.clear();  // the account itself
    return uri;
  }
  // The key's directory: between the first and the last "/" after the
  // account, that last "/" kept; "" for a key at the container's top; "/"
  // without a "/" beyond the first one.
  const std::string_view rest = AfterThirdSlash(text);  // container "/" key
  const size_t last = rest.rfind('/');
  if (last != std::string_view::npos && last != 0) {
    const size_t first = rest.find('/');
    uri.prefix = first < last ? std::string(rest.substr(first + 1, last - first)) : std::string();
  }
  // The name, after the last "/", once a fifth field begins with a
  // character of its own.
  size_t start = 0;
  for (int i = 0; i < 4 && start != std::string_view::npos; ++i) {
    const size_t slash = text.find('/', start);
    start = slash == std::string_view::npos ? slash : slash + 1;
  }
  if (start != std::string_view::npos && start < text.size() && text[start] != '/')
    uri.name = std::string(text.substr(text.rfind('/') + 1));
  return uri;
}
