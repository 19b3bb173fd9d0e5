// Reading the notification configuration file.
#include "notify/NotificationConfig.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/CloudLog.h"
#include "common/GlobalOptions.h"

std::vector<std::string> ConfiguredUris(const std::string& text, const std::string& key) {
  std::vector<std::string> uris;
  nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
  if (!config.is_object() || !config.contains(key) || !config[key].is_array()) return uris;
  for (const auto& item : config[key])
    if (item.is_string()) uris.push_back(item.get<std::string>());
  return uris;
}

std::optional<std::vector<std::string>> LoadConfiguredUris(const char* caller, const std::string& key) {
  const std::string path = GetNotificationConfig();
  if (path.empty()) {
    CloudLogPrintf(LOG_DEV, "No config path set. Not loading config file.");
    return std::nullopt;
  }
  CloudLogPrintf(LOG_DEV, "[%s] config path: %s", caller, path.c_str());
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return ConfiguredUris(text.str(), key);
}
