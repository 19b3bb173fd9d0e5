// The notification configuration file: one JSON object whose arrays
// "senders" and "watchers" name the locations whose changes this process
// sends and receives. Pure functions over the file; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The strings of the array under key in the configuration text, in order;
// empty when the text is not an object with such an array.
[[nodiscard]] std::vector<std::string> ConfiguredUris(const std::string& text, const std::string& key);
// The same from the file named by the notification_config option, which
// `caller` names in its log lines; none when no file is set or it does
// not open.
[[nodiscard]] std::optional<std::vector<std::string>> LoadConfiguredUris(const char* caller, const std::string& key);
