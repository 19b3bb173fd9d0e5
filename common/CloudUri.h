// CLOUDURI: one object or directory in an object store, as five owned
// strings (account, bucket, prefix, name, scheme). A value type: copy, move
// and compare it freely; it refers to nothing outside itself. The parsers
// never fail: parts they cannot find come out empty, and callers check what
// they need (an empty bucket means the text named no bucket).
// Thread-compatible; allocates through the global operator new.
#pragma once

#include <string>
#include <string_view>

struct CLOUDURI {
  std::string account;  // Azure storage account; empty for every other cloud
  std::string bucket;   // bucket, Azure container, or a whole S3 access-point ARN
  std::string prefix;   // key directory with a trailing "/"; "/" when the key has none
  std::string name;     // last key component; empty for a directory or the bucket itself
  std::string scheme;   // "s3", "gs", "az" or a test back end's name

  CLOUDURI() = default;
  CLOUDURI(const CLOUDURI&) = default;
  CLOUDURI& operator=(const CLOUDURI&) = default;
  // A moved-from value is left all empty, the "no location" value.
  CLOUDURI(CLOUDURI&& other) noexcept;
  CLOUDURI& operator=(CLOUDURI&& other) noexcept;

  // Member-wise, in member order.
  friend bool operator==(const CLOUDURI& a, const CLOUDURI& b) = default;

  [[nodiscard]] bool empty() const;

  // scheme "://" [account "/"] [bucket "/"]
  [[nodiscard]] static std::string ComposeBucketPrefix(const CLOUDURI& uri);
  // prefix + name with one "/" between them when neither side brings it;
  // one leading "/" of the result is dropped.
  [[nodiscard]] static std::string ComposeObjectPath(const CLOUDURI& uri);
  [[nodiscard]] static std::string ToUri(const CLOUDURI& uri);
};

// Debug text: "[ scheme + account + bucket + prefix + name ] ".
[[nodiscard]] std::string CloudUriToString(const CLOUDURI& uri);

// Field n of text split at sep (field 0 is the text before the first
// separator). Empty when the text holds no separator or fewer than n. With
// keepRest the field comes with everything after it. n == -1 is the last
// field, given only when the text holds at least three separators.
[[nodiscard]] std::string SplitField(std::string_view text, char sep, int n, bool keepRest = false);
// The same field as a view into text, for callers that only compare it or
// copy it once.
[[nodiscard]] std::string_view SplitFieldView(std::string_view text, char sep, int n, bool keepRest = false);

// The parse every client manager inherits (Google Cloud Storage uses it):
// bucket is field 2, prefix the directory of what follows the third "/".
[[nodiscard]] CLOUDURI ParseGenericUri(std::string_view text, std::string_view scheme);

// S3: the bucket may be an access-point ARN ("arn:aws", at most six ":").
// An ARN text naming only the access point gets a "/" appended in place, so
// it parses as a bucket root; that is why the text is taken by reference.
[[nodiscard]] CLOUDURI ParseS3Uri(std::string& text);
// ParseS3Uri of a text that stays as it is: only an ARN's parse copies it.
[[nodiscard]] CLOUDURI ParseS3UriView(std::string_view text);

// Azure: account "/" container "/" key; the container "." names the account.
[[nodiscard]] CLOUDURI ParseAzureUri(std::string_view text);
