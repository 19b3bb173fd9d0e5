// The tag matcher and the quoted-value reader.
#include <strings.h>

#include "common/OptionReaders.h"
#include "libc/RealFunctions.h"

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

namespace {

enum class Refusal { MustBeAssigned, MustNotBeAssigned, DisableAssigned, Preceded };

// Prints the refusal (when verbose) and answers "not this tag".
TagMatch Refuse(Refusal why, std::string_view word, std::string_view tag, char c, bool verbose) {
  if (verbose) {
    const int wl = int(word.size()), tl = int(tag.size());
    switch (why) {
      case Refusal::MustBeAssigned:
        real_fprintf(stderr, "TAVO_OPTIONS: tag %.*s ignored: '%.*s' Must be assigned\n", wl,
                     word.data(), tl, tag.data());
        break;
      case Refusal::MustNotBeAssigned:
        real_fprintf(stderr, "TAVO_OPTIONS: tag '%.*s' ignored: %.*s Must not be assigned\n", wl,
                     word.data(), tl, tag.data());
        break;
      case Refusal::DisableAssigned:
        real_fprintf(stderr,
                     "TAVO_OPTIONS: tag '%.*s' ignored: %.*s Disable cannot not be assigned\n", wl,
                     word.data(), tl, tag.data());
        break;
      case Refusal::Preceded:
        real_fprintf(stderr,
                     "TAVO_OPTIONS: tag '%.*s' ignored: %.*s Must not be preceded by %c\n", wl,
                     word.data(), tl, tag.data(), c);
        break;
    }
  }
  return {};
}

TagMatch WithValue(uint32_t form, std::string_view value, std::string_view rest, bool quotes) {
  TagMatch m;
  m.form = form;
  if (quotes) {
    QuotedValue q = ParseTagValue(value, rest);
    m.value = std::move(q.value);
    m.consumedAfterWord = q.consumedAfterWord;
    if (q.quoted) m.form |= kFormQuoted;
  } else {
    m.value = std::string(value);
  }
  return m;
}

}  // namespace

QuotedValue ParseTagValue(std::string_view value, std::string_view rest) {
  QuotedValue out;
  if (value.empty() || (value[0] != '\'' && value[0] != '"')) {
    out.value = std::string(value);
    return out;
  }
  const char q = value[0];
  // A quote alone or two quotes do not close themselves.
  if (value.size() >= 3 && value.back() == q) {
    out.value = std::string(value.substr(1, value.size() - 2));
    out.quoted = true;
    return out;
  }
  const char closing[] = {q, ' ', '\0'};
  size_t at = rest.find(closing);
  if (at == std::string_view::npos) {
    if (rest.empty() || rest.back() != q) {
      out.value = std::string(value);  // unclosed: taken as it is, quote included
      return out;
    }
    at = rest.size() - 1;
  }
  out.value = std::string(value.substr(1));
  out.value += ' ';
  out.value += rest.substr(0, at);
  out.quoted = true;
  out.consumedAfterWord = at + 1;
  return out;
}

TagMatch MatchOptionTag(std::string_view word, std::string_view rest, std::string_view tag,
                        TagKind kind, bool quotes, bool verbose) {
  const size_t n = tag.size();
  if (StartsWithNoCase(word, tag)) {
    if (word.size() == n) {
      if (kind == TagKind::ValueOnly) return Refuse(Refusal::MustBeAssigned, word, tag, 0, verbose);
      return TagMatch{kFormNoSign | kFormFlag, {}, 0};
    }
    if (word[n] == '=') {
      if (kind == TagKind::FlagOnly) return Refuse(Refusal::MustNotBeAssigned, word, tag, 0, verbose);
      return WithValue(kFormNoSign | kFormValue, word.substr(n + 1), rest, quotes);
    }
    return {};  // a longer name
  }
  if (word.size() <= n || !EqualsNoCase(word.substr(1, n), tag)) return {};
  const char sign = word[0];
  const char after = word.size() == n + 1 ? '\0' : word[n + 1];
  if (after != '\0' && after != '=') return {};  // a longer name
  if (sign != '+' && sign != '-') return Refuse(Refusal::Preceded, word, tag, sign, verbose);
  if (after == '\0') {
    if (kind == TagKind::ValueOnly) {
      return sign == '+' ? Refuse(Refusal::MustBeAssigned, word, tag, 0, verbose)
                         : Refuse(Refusal::Preceded, word, tag, '-', verbose);
    }
    return TagMatch{uint32_t(sign == '+' ? kFormPlus | kFormFlag : kFormMinus | kFormFlag), {}, 0};
  }
  if (sign == '+') {
    if (kind == TagKind::FlagOnly) return Refuse(Refusal::MustNotBeAssigned, word, tag, 0, verbose);
    return WithValue(kFormPlus | kFormValue, word.substr(n + 2), rest, quotes);
  }
  switch (kind) {
    case TagKind::SignedValue:
      return WithValue(kFormMinus | kFormValue | kFormMinusValue, word.substr(n + 2), rest, quotes);
    case TagKind::ValueOnly:
      return Refuse(Refusal::Preceded, word, tag, '-', verbose);
    default:
      return Refuse(Refusal::DisableAssigned, word, tag, 0, verbose);
  }
}
