// Internal to the option text parser: the state of one parse and the word
// handlers shared by its files. Not for use outside common/Options*.cpp.
#pragma once

#include <string>
#include <string_view>

#include "common/GlobalOptions.h"
#include "common/OptionReaders.h"

struct OptionParse {
  OptionParse(GlobalOptions& r, bool v, bool a, std::string_view d)
      : rec(r), verbose(v), apply(a), delimiters(d) {}

  GlobalOptions& rec;
  bool verbose;
  bool apply;
  std::string_view delimiters;
  std::string_view text;  // the parser's own copy of the option text

  std::string result;        // what the environment should hold afterwards
  bool offMet = false;       // an `off` form switched interception off
  bool uriExplicit = false;  // the URI mode was set by this text
  bool stop = false;         // a conditional `off=` ended the parse
  bool firstWord = true;

  std::string_view word;  // the word being handled
  std::string_view rest;  // the text after the word's delimiter
  size_t resumeAt = 0;    // where the next word is looked for

  // Callbacks and pushes happen only for an applied parse of the primary.
  [[nodiscard]] bool gated() const { return apply && !rec.detached; }
  void Push() {
    if (!rec.detached) GlobalOptions::PushRuntimeSettings(rec);
  }
  void GatedPush() {
    if (gated()) GlobalOptions::PushRuntimeSettings(rec);
  }
  // The text after the current word (and what its value took in).
  [[nodiscard]] std::string_view RestOfText() const {
    const size_t from = text.find_first_not_of(delimiters, resumeAt);
    return from == std::string_view::npos ? std::string_view() : text.substr(from);
  }
  // Ends the parse with interception switched off.
  void StopSwitchedOff() {
    rec.passThrough = 2;
    offMet = true;
    stop = true;
  }
};

// Each returns true when it handled the word.
bool HandleOffWord(OptionParse& p);
bool HandleResetOrDeltaWord(OptionParse& p);
bool HandleTaggedWord(OptionParse& p);
// The signed words (+tag / -tag without a matcher) and the final messages.
void HandleRemainingWord(OptionParse& p);
