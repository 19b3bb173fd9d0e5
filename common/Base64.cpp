#include "common/Base64.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "libc/PrivateAlloc.h"

namespace {

// A base64 filter without line breaks in front of the given sink or source.
BIO* Base64Over(BIO* inner) {
  if (!inner) return nullptr;
  BIO* b64 = BIO_new(BIO_f_base64());
  if (!b64) {
    BIO_free(inner);
    return nullptr;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  return BIO_push(b64, inner);
}

}  // namespace

bool Base64Encode(const void* data, size_t length, char** out) {
  if (length > INT_MAX) return false;
  BIO* chain = Base64Over(BIO_new(BIO_s_mem()));
  if (!chain) return false;
  bool ok = false;
  int n = length ? BIO_write(chain, data, static_cast<int>(length)) : 0;
  if (n == static_cast<int>(length) && BIO_flush(chain) == 1) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(chain, &mem);
    char* text = mem ? static_cast<char*>(PrivateMalloc(mem->length + 1)) : nullptr;
    if (text) {
      if (mem->length) std::memcpy(text, mem->data, mem->length);
      text[mem->length] = '\0';
      *out = text;
      ok = true;
    }
  }
  BIO_free_all(chain);
  return ok;
}

std::string Base64EncodeToString(const void* data, size_t length) {
  char* text = nullptr;
  if (!Base64Encode(data, length, &text)) return {};
  std::string result(text);
  PrivateFree(text);
  return result;
}

size_t Base64DecodedLength(const char* text) {
  size_t n = std::strlen(text);
  if (n == 0) return 0;
  size_t len = n * 3 / 4;
  if (n >= 2 && text[n - 1] == '=' && text[n - 2] == '=') return len >= 2 ? len - 2 : 0;
  if (text[n - 1] == '=') return len >= 1 ? len - 1 : 0;
  return len;
}

bool Base64Decode(const char* text, size_t length, void* buffer, size_t capacity,
                  size_t* decodedLength) {
  if (length > INT_MAX) return false;
  *decodedLength = 0;
  if (length == 0) return true;
  BIO* chain = Base64Over(BIO_new_mem_buf(text, static_cast<int>(length)));
  if (!chain) return false;
  // The filter decodes in blocks and hands out at most what is asked for, so
  // reading capacity bytes bounds the output; one more byte left over means
  // the text does not fit and must not pass as a complete decode.
  size_t total = 0;
  bool ok = true;
  while (total < capacity) {
    size_t want = capacity - total;
    int n = BIO_read(chain, static_cast<char*>(buffer) + total,
                     static_cast<int>(want > INT_MAX ? INT_MAX : want));
    if (n < 0) {
      ok = BIO_eof(chain);  // an empty filter can answer -1 at the end
      break;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (ok && total == capacity) {
    char extra;
    if (BIO_read(chain, &extra, 1) > 0) ok = false;
  }
  BIO_free_all(chain);
  if (!ok) return false;
  *decodedLength = total;
  return true;
}

size_t Base64DecodeString(const std::string& text, void* buffer, size_t capacity) {
  size_t n = 0;
  if (!Base64Decode(text.data(), text.size(), buffer, capacity, &n)) return 0;
  return n;
}
