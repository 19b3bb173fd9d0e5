// The identity texts of change notifications: the registry key of a path
// (CanonicalNotificationUri), its bucket and path parts (SplitBucketUri),
// the request identifier (NotificationId, over the identifier prefix that
// the relay shares) and the hex decoding of the sync-info object. Pure
// functions; any thread may call them.
#pragma once

#include <string>
#include <utility>

// The first bytes of every request identifier's checksum input. The relay
// (tools/notify-relay) checks requests with the same eight bytes.
inline constexpr char kNotificationIdPrefix[9] = "tavoNtf1";

// "/tavo/s3/b//d/" -> "s3://b/d": the virtual-root prefix becomes the
// scheme, runs of "/" after "://" collapse, trailing "/" go (the text keeps
// at least five characters).
[[nodiscard]] std::string CanonicalNotificationUri(const std::string& text);
// ("s3://b", "/d/e") for "s3://b/d/e"; an "az://" URI keeps account and
// container in the bucket part. Two empty texts without a known scheme.
[[nodiscard]] std::pair<std::string, std::string> SplitBucketUri(const std::string& uri);
// CRC-32C of the prefix, first and second, in decimal.
[[nodiscard]] std::string NotificationId(const std::string& first, const std::string& second);
// Two characters per byte; an odd length decodes its first character alone.
[[nodiscard]] std::string HexDecode(const std::string& text);
