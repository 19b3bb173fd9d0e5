/*
 * Builds a temporary credential store on disk and points TAVO_CREDENTIALS at it. The constructor
 * lays out the folders first and sets the variable last; the destructor puts the earlier state
 * back. PairBucket and PairSas turn their fields into text with EncodePairingFile and end in
 * WriteRawPairing, while ImportCredentialFile writes the file a pairing's credpath can refer to.
 * The variable belongs to the whole process, so fixtures that overlap must be destroyed in reverse
 * order of creation.
 */
#include "tests/support/CredentialStoreFixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>

namespace tavo::test {

namespace {

const char* const kProviders[] = {"s3", "gs", "az"};

std::string Extension(const std::string& provider) { return "." + provider + "c"; }

// A string as tavomgr's JSON encoder writes it.
std::string Quoted(const std::string& text, bool escapeHtml) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed char the bytes of non-ASCII UTF-8 text would be negative and
    // be escaped by the c < 0x20 test below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    char hex[8];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || (escapeHtml && (c == '<' || c == '>' || c == '&'))) {
      snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8. One escape replaces all
      // three, so i moves on by two here and the loop's own step does the rest.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Looks for a line whose key is "host", ignoring case and blanks around it: " HOST = x" counts,
// "hostname = x" does not, nor does a line without an equals sign.
bool NamesHost(const std::string& content) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    size_t equals = line.find('=');
    if (equals != std::string::npos) {
      std::string key = line.substr(0, equals);
      size_t first = key.find_first_not_of(" \t\r");
      size_t last = key.find_last_not_of(" \t\r");
      key = first == std::string::npos ? "" : key.substr(first, last - first + 1);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "host") return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::string EncodePairingFile(const PairingFields& f, bool escapeHtml) {
  return "{\n    \"Credpath\": " + Quoted(f.credpath, escapeHtml) +
         ",\n    \"Region\": " + Quoted(f.region, escapeHtml) +
         ",\n    \"Timestamp\": " + Quoted(f.timestamp, escapeHtml) +
         ",\n    \"Billing\": " + Quoted(f.billing, escapeHtml) +
         ",\n    \"SAS\": " + Quoted(f.sas, escapeHtml) + "\n}";
}

CredentialStoreFixture::CredentialStoreFixture() {
  if (const char* previous = getenv("TAVO_CREDENTIALS")) {
    // Kept apart from the value, so that a variable set to empty text comes back empty rather than
    // unset.
    hadPrevious_ = true;
    previous_ = previous;
  }
  chmod(dir_.path().c_str(), 0700);
  mkdir(Home().c_str(), 0755);
  for (const char* provider : kProviders) {
    std::string base = Home() + provider;
    mkdir(base.c_str(), 0755);
    mkdir((base + "/bucketstore").c_str(), 0755);
    mkdir((base + "/credstore").c_str(), 0755);
    std::string placeholder = base + "/credstore/_public_" + Extension(provider);
    WriteFileText(placeholder, "");
    // The umask can cut a new file's mode, so it is set explicitly afterwards.
    chmod(placeholder.c_str(), 0644);
  }
  SetEnv("TAVO_CREDENTIALS", dir_.path().c_str());
}

CredentialStoreFixture::~CredentialStoreFixture() {
  if (hadPrevious_)
    SetEnv("TAVO_CREDENTIALS", previous_.c_str());
  else
    UnsetEnv("TAVO_CREDENTIALS");
}

std::string CredentialStoreFixture::ImportCredentialFile(const std::string& provider,
                                                         const std::string& stem,
                                                         const std::string& content,
                                                         const std::string& serverType) {
  std::string relative = provider + "/credstore/" + stem + Extension(provider);
  std::string text = content;
  if (!serverType.empty() && !NamesHost(text)) {
    // Without this, a last line such as "region = x" would run into the host line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += "host = " + serverType + "\n";
  }
  WriteFileText(Home() + relative, text);
  return relative;
}

std::string CredentialStoreFixture::PairBucket(const std::string& provider,
                                               const std::string& entry, PairingFields fields) {
  // fields is the function's own copy, so the defaults never reach the caller's object; other
  // providers keep empty values as they are.
  if (provider == "s3") {
    if (fields.region.empty()) fields.region = "us-east-2";
    if (fields.billing.empty()) fields.billing = "BucketOwner";
  }
  return WriteRawPairing(provider, entry, EncodePairingFile(fields));
}

std::string CredentialStoreFixture::PairSas(const std::string& account,
                                            const std::string& container,
                                            const std::string& timestamp, const std::string& sas) {
  PairingFields fields;
  fields.timestamp = timestamp;
  fields.sas = sas;
  return WriteRawPairing("az", account + "_" + container, EncodePairingFile(fields, false));
}

std::string CredentialStoreFixture::WriteRawPairing(const std::string& provider,
                                                    const std::string& entry,
                                                    const std::string& text) {
  std::string path = Home() + provider + "/bucketstore/" + entry + Extension(provider);
  WriteFileText(path, text);
  chmod(path.c_str(), 0644);
  return path;
}

}  // namespace tavo::test
