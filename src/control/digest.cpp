/*
 * Hashes the text with OpenSSL's one-shot digest call and throws if that fails.
 */
#include "control/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace zgw {

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first, so the byte 0x3a becomes "3a" and 0x05 keeps its leading zero.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace zgw
