/*
 * Converts between the storage API's JSON and the metadata structs. ParseObject and ParseBucket
 * read through small helpers that turn a missing or mistyped field into an empty or zero value, so
 * only a missing name makes them fail. WritableObjectJson goes the other way and leaves out unset
 * fields. PeekNextPageToken stands apart: it scans the raw text of a listing for its page token
 * without building a document.
 */
#include "cloud/gs/protocol/GsJson.h"

#include <cstdio>
#include <ctime>

namespace tavo::gs {

namespace {
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// generation, metageneration and size come as decimal strings.
int64_t Decimal(const nlohmann::json& j, const char* key) {
  // Takes a JSON integer as well as a string. An absent field, another type or a string that does
  // not start with a number all give 0, so callers cannot tell these from a real zero.
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_string()) return 0;
  return std::strtoll(it->get_ref<const std::string&>().c_str(), nullptr, 10);
}

// Entries whose value is not a string are dropped rather than failing the whole map.
std::map<std::string, std::string> StringMap(const nlohmann::json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// The index just past the string whose opening quote is at `at`; npos
// when the text ends inside it.
size_t StringEnd(std::string_view json, size_t at) {
  for (size_t i = at + 1; i < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;  // the escaped character, a quote among them
    } else if (json[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

size_t SkipBlanks(std::string_view json, size_t at) {
  while (at < json.size() && (json[at] == ' ' || json[at] == '\n' || json[at] == '\r' || json[at] == '\t')) ++at;
  return at;
}

}  // namespace

// Nullopt means the text could not be followed to its closing brace or the token is not a string;
// an empty string means a complete reply without a token. For
// {"items":[{"nextPageToken":"x"}],"nextPageToken":"y"} the first match sits at depth 3 and is
// passed over, so the result is "y".
std::optional<std::string> PeekNextPageToken(std::string_view json) {
  size_t at = SkipBlanks(json, 0);
  if (at >= json.size() || json[at] != '{') return std::nullopt;
  std::optional<std::string> token = std::string();
  int depth = 0;
  // A string at depth 1 right after "{" or "," is a key of the reply itself.
  bool keyNext = false;
  while (at < json.size()) {
    const char c = json[at];
    if (c == '"') {
      // Strings are skipped whole, so braces, brackets and commas inside object names never
      // disturb depth or keyNext.
      const size_t end = StringEnd(json, at);
      if (end == std::string_view::npos) return std::nullopt;
      if (depth == 1 && keyNext && json.substr(at, end - at) == "\"nextPageToken\"") {
        const size_t colon = SkipBlanks(json, end);
        const size_t value = SkipBlanks(json, colon + 1);
        // The colon is tested only after its index is known to be inside the text; a reply cut off
        // here gives nullopt.
        if (colon >= json.size() || json[colon] != ':' || value >= json.size() || json[value] != '"') return std::nullopt;
        const size_t valueEnd = StringEnd(json, value);
        if (valueEnd == std::string_view::npos) return std::nullopt;
        // The one string goes through the full parser, which undoes its escapes ("\u003d").
        auto decoded = nlohmann::json::parse(json.substr(value, valueEnd - value), nullptr, false);
        if (!decoded.is_string()) return std::nullopt;
        token = decoded.get<std::string>();
        at = valueEnd;
      } else {
        at = end;
      }
      keyNext = false;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The brace that closes the reply ends the scan, and whatever follows it is not looked at.
      if (--depth == 0) return token;
    }
    // Blanks leave keyNext alone, so a key may stand on a new line after its comma. A colon clears
    // it, which keeps a value that reads "nextPageToken" from passing for the key.
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') keyNext = depth == 1 && (c == '{' || c == ',');
    ++at;
  }
  return std::nullopt;
}

// Text that does not match the pattern, an empty string included, gives 0, the same value as the
// epoch itself.
int64_t Rfc3339ToMs(const std::string& text) {
  int y, mo, d, h, mi;
  double s;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &s) != 6) return 0;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  int64_t seconds = static_cast<int64_t>(timegm(&tm));
  // The small addend makes up for binary rounding: 1.001 * 1000 comes out just under 1001 and
  // would otherwise be cut to 1000.
  int64_t ms = seconds * 1000 + static_cast<int64_t>(s * 1000 + 1e-6);  // truncated to the millisecond
  // A zone offset other than Z ("+01:00") moves the instant.
  size_t zone = text.find_first_of("+-", 19);
  int zh = 0, zm = 0;
  if (zone != std::string::npos && std::sscanf(text.c_str() + zone + 1, "%d:%d", &zh, &zm) == 2) {
    int64_t offset = (zh * 60 + zm) * 60000LL;
    // Local time ahead of UTC is an earlier instant: 12:00+01:00 loses 3,600,000 ms and becomes
    // 11:00 UTC, while -05:30 adds 19,800,000 ms.
    ms += text[zone] == '+' ? -offset : offset;
  }
  return ms;
}

// On false the output is untouched. On true the fields are overwritten, except that eventBasedHold
// keeps its previous value when the JSON has no boolean for it, so pass a fresh struct.
bool ParseObject(const nlohmann::json& j, ObjectMetadata* o) {
  if (!j.is_object() || !j.contains("name")) return false;
  o->bucket = Text(j, "bucket");
  o->name = Text(j, "name");
  o->generation = Decimal(j, "generation");
  o->metageneration = Decimal(j, "metageneration");
  o->size = static_cast<uint64_t>(Decimal(j, "size"));
  o->contentType = Text(j, "contentType");
  o->contentEncoding = Text(j, "contentEncoding");
  o->contentDisposition = Text(j, "contentDisposition");
  o->contentLanguage = Text(j, "contentLanguage");
  o->cacheControl = Text(j, "cacheControl");
  o->storageClass = Text(j, "storageClass");
  if (j.contains("eventBasedHold") && j["eventBasedHold"].is_boolean())
    o->eventBasedHold = j["eventBasedHold"].get<bool>();
  o->etag = Text(j, "etag");
  o->md5Hash = Text(j, "md5Hash");
  o->crc32c = Text(j, "crc32c");
  o->timeCreated = Text(j, "timeCreated");
  o->updated = Text(j, "updated");
  o->timeCreatedMs = Rfc3339ToMs(o->timeCreated);
  o->updatedMs = Rfc3339ToMs(o->updated);
  o->componentCount = static_cast<int>(Decimal(j, "componentCount"));
  o->kmsKeyName = Text(j, "kmsKeyName");
  o->metadata = StringMap(j, "metadata");
  // Cleared first because entries are appended; a reused struct would otherwise keep its old list.
  o->acl.clear();
  if (j.contains("acl") && j["acl"].is_array())
    for (const auto& a : j["acl"]) o->acl.push_back({Text(a, "entity"), Text(a, "role")});
  return true;
}

bool ParseBucket(const nlohmann::json& j, BucketMetadata* b) {
  if (!j.is_object() || !j.contains("name")) return false;
  b->name = Text(j, "name");
  b->timeCreated = Text(j, "timeCreated");
  b->timeCreatedMs = Rfc3339ToMs(b->timeCreated);
  b->location = Text(j, "location");
  b->storageClass = Text(j, "storageClass");
  b->labels = StringMap(j, "labels");
  return true;
}

// An empty string is left out rather than sent, so this JSON cannot ask for a field to be cleared.
nlohmann::json WritableObjectJson(const ObjectMetadata& m) {
  nlohmann::json j = nlohmann::json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("name", m.name);
  put("contentType", m.contentType);
  put("contentEncoding", m.contentEncoding);
  put("contentDisposition", m.contentDisposition);
  put("contentLanguage", m.contentLanguage);
  put("cacheControl", m.cacheControl);
  put("storageClass", m.storageClass);
  // Tests whether the optional is set, not its value, so an explicit false is still sent.
  if (m.eventBasedHold) j["eventBasedHold"] = *m.eventBasedHold;
  if (!m.metadata.empty()) j["metadata"] = m.metadata;
  if (!m.acl.empty()) {
    j["acl"] = nlohmann::json::array();
    for (const auto& a : m.acl) j["acl"].push_back({{"entity", a.entity}, {"role", a.role}});
  }
  return j;
}

}  // namespace tavo::gs
