// The 8-character digest of an entry's name under which the writers file a
// long entry's name links and record chunks, and under which a lookup lists
// them. A stored format: every character is fixed. Pure; any thread.
// Apart from the record codecs so that the metadata cache, which only
// needs the folder's name, links none of them.
#pragma once

#include <string>

namespace consolidation {

// The name up to its first NUL is what is digested.
[[nodiscard]] std::string NameDigestText(const std::string& name);

}  // namespace consolidation
