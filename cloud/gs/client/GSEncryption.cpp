#include "cloud/gs/client/GSEncryption.h"

#include <string_view>
#include <utility>
#include <vector>

#include "common/CloudLog.h"
#include "common/EnvMap.h"

namespace {

std::vector<std::string> SplitAtSpaces(std::string_view text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  for (;;) {
    size_t space = text.find(' ', start);
    tokens.emplace_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return tokens;
    start = space + 1;
  }
}

bool IsOptionName(const std::string& token) { return token.rfind("--", 0) == 0; }

// Stores value under a known option and empties it; an unknown option
// leaves the value pending.
void Commit(const std::string& option, std::string& value, GSEncryptionSettings& settings) {
  std::string* target = nullptr;
  if (option == "--sse-write-c-key") target = &settings.writeKey;
  else if (option == "--sse-read-c-key") target = &settings.readKey;
  else if (option == "--sse-kms-key-id") target = &settings.kmsKeyName;
  if (!target) return;
  *target = std::move(value);
  value.clear();
}

bool SwapIs(std::string_view swap, std::string_view word) {
  return swap == word || (swap.size() == word.size() + 1 && swap.substr(0, word.size()) == word && swap.back() == ' ');
}

}  // namespace

GSEncryptionSettings ParseGSEncryption(const char* value, const char* swap) {
  GSEncryptionSettings settings;
  if (value) {
    std::vector<std::string> tokens = SplitAtSpaces(value);
    std::string option, pending;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const bool last = i + 1 == tokens.size();
      if (IsOptionName(tokens[i])) {
        if (!option.empty()) Commit(option, pending, settings);
        option = tokens[i];
      } else if (!last) {
        pending = tokens[i];
      } else {
        pending = tokens[i];
        Commit(option, pending, settings);
      }
    }
  }
  if (swap) {
    if (SwapIs(swap, "yes")) std::swap(settings.writeKey, settings.readKey);
    else if (SwapIs(swap, "dst")) settings.readKey = settings.writeKey;
    else if (SwapIs(swap, "src")) settings.writeKey = settings.readKey;
  }
  if (!settings.writeKey.empty() && !settings.kmsKeyName.empty())
    CloudLogPrintf(LOG_WARNING, "%s", "Cannot use --sse-write-c-key and --sse-kms-key-id simultaneously");
  return settings;
}

GSEncryptionSettings LoadGSEncryptionSettings() {
  return ParseGSEncryption(GetEnv("GS_ENCRYPTION"), GetEnv("TAVO_DIR_SWAP"));
}

namespace {
tavo::gs::EncryptionKey KeyOf(const std::string& raw) {
  return raw.empty() ? tavo::gs::EncryptionKey{} : tavo::gs::EncryptionKey::FromRawKey(raw);
}
}  // namespace

tavo::gs::EncryptionKey GSReadEncryptionOption() { return KeyOf(LoadGSEncryptionSettings().readKey); }

GSWriteOptions GSWriteEncryptionOption() {
  GSEncryptionSettings settings = LoadGSEncryptionSettings();
  GSWriteOptions options;
  options.key = KeyOf(settings.writeKey);
  if (options.key.empty()) options.kmsKeyName = settings.kmsKeyName;
  return options;
}

GSRewriteOptions GSRewriteEncryptionOptions() {
  GSEncryptionSettings settings = LoadGSEncryptionSettings();
  GSRewriteOptions options;
  options.sourceKey = KeyOf(settings.readKey);
  options.destinationKey = KeyOf(settings.writeKey);
  if (options.destinationKey.empty()) options.destinationKmsKeyName = settings.kmsKeyName;
  return options;
}
