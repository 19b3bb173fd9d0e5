// Base64 (RFC 4648 section 4: standard alphabet, '=' padding, no line
// breaks) through OpenSSL's base64 filter. Thread-safe; failures are
// reported only by the result, nothing is logged.
#pragma once

#include <cstddef>
#include <string>

// On success stores a new NUL-terminated text from the private allocator in
// *out (the caller releases it with PrivateFree).
[[nodiscard]] bool Base64Encode(const void* data, size_t length, char** out);
// The Base64 text, empty on failure (and for empty input).
[[nodiscard]] std::string Base64EncodeToString(const void* data, size_t length);

// The number of bytes the text decodes to, from its length and padding.
[[nodiscard]] size_t Base64DecodedLength(const char* text);

// Decodes length bytes of text into buffer, which holds capacity bytes.
// False when the text is not valid Base64 or decodes to more than capacity
// bytes; the buffer is never written past capacity.
[[nodiscard]] bool Base64Decode(const char* text, size_t length, void* buffer, size_t capacity,
                                size_t* decodedLength);
// The decoded length, 0 on failure.
[[nodiscard]] size_t Base64DecodeString(const std::string& text, void* buffer, size_t capacity);
