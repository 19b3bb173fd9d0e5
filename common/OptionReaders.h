// Readers of option words: the tag matcher with its four tag kinds, quoted
// values, sizes, times, keyword tables, colon lists and the merge of option
// texts for delta mode. Pure functions over the given texts; the only side
// effect is the refusal and error messages they print on standard error (via
// the real_ stubs) when the caller passes verbose. Any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Form bits of a matched word.
enum OptionForm : uint32_t {
  kFormPlus = 0x01,     // began with "+"
  kFormMinus = 0x02,    // began with "-"
  kFormNoSign = 0x08,
  kFormValue = 0x10,    // "=" followed the tag name
  kFormQuoted = 0x20,   // the value was quoted
  kFormMinusValue = 0x40,
  kFormFlag = 0x80,     // no value
};

enum class TagKind { FlagOrValue, SignedValue, ValueOnly, FlagOnly };

struct TagMatch {
  uint32_t form = 0;  // 0: the word is not this tag (or was refused)
  std::string value;
  // Characters of the text after the word that a quoted value took in (its
  // closing quote lies in a later word); the parser resumes after them.
  size_t consumedAfterWord = 0;

  [[nodiscard]] bool matched() const { return form != 0; }
  [[nodiscard]] bool on() const { return (form & kFormMinus) == 0; }
  [[nodiscard]] bool minus() const { return (form & kFormMinus) != 0; }
  [[nodiscard]] bool hasValue() const { return (form & kFormValue) != 0; }
};

// Matches `word` against `tag` (case-insensitive) by the rules of `kind`.
// `rest` is the text after the word's delimiter, searched for the closing
// quote of a value that spans words; quotes are read only when `quotes`.
[[nodiscard]] TagMatch MatchOptionTag(std::string_view word, std::string_view rest,
                                      std::string_view tag, TagKind kind, bool quotes,
                                      bool verbose);

struct QuotedValue {
  std::string value;
  bool quoted = false;
  size_t consumedAfterWord = 0;
};
// Reads a value that may begin with a quote (see MatchOptionTag).
[[nodiscard]] QuotedValue ParseTagValue(std::string_view value, std::string_view rest);

// A number with base prefix and B/K/M/G/T/P/E suffix; -1 on error. `word` is
// the whole option word, used in the messages.
[[nodiscard]] int64_t ParseSizeValue(std::string_view word, std::string_view value, bool verbose);

// Reads a leading decimal (or octal, base 8) integer; nullopt without digits.
// Trailing characters are ignored.
[[nodiscard]] std::optional<int64_t> ParseDecimal(std::string_view value, int base = 10);

// A number (base prefixes allowed) scaled by the suffix tables of
// `async-close-size` and `twine_min_age`.
struct ScaledNumber {
  bool hasDigits = false;
  bool suffixKnown = false;
  int64_t value = 0;  // number times factor (saturated); factor 2^20 or 1 when unknown
};
[[nodiscard]] ScaledNumber ParseAsyncCloseSize(std::string_view value);
[[nodiscard]] ScaledNumber ParseTimeValue(std::string_view value);

// Keyword tables: ":digit=word:...:" entries mapping words and digits to 0-9.
inline constexpr const char* kUriModeKeywords = ":0=off:1=strict:2=root:3=pwd:4=any:3=default:";
inline constexpr const char* kHardlinkKeywords =
    ":0=off:1=virtual:2=copyvirt:3=symcloudvirt:4=symcloudall:5=copycloudvirt:"
    "6=copycloudnocross:7=copycloudall:7=default:";
inline constexpr const char* kCloudRootOverKeywords =
    ":0=off:1=devid:2=exact:3=resolve:2=default:3=link:3=links:9=exe:";

// Looks `value` up in `table`; nullopt (and a message when verbose) when the
// table does not know it.
[[nodiscard]] std::optional<int> LookupKeyword(std::string_view value, const char* table,
                                               std::string_view tagName, bool verbose);

// Splits at ":" into non-empty parts; a ":" followed by "//" does not split.
[[nodiscard]] std::vector<std::string> SplitColonList(std::string_view text);
[[nodiscard]] std::string JoinColonList(const std::vector<std::string>& parts);
// An entry "/x" must equal the path, "*x" matches a suffix, anything else
// the whole path or its last components after a "/".
[[nodiscard]] bool PathMatchesEntry(std::string_view path, std::string_view entry);

// Merges a new option text into the accumulated one (delta mode).
[[nodiscard]] std::string MergeOptionsText(std::string_view accumulated, const char* text,
                                           std::string_view delimiters);

// Case-insensitive comparison helpers of the option layer.
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b);
[[nodiscard]] bool StartsWithNoCase(std::string_view text, std::string_view prefix);
