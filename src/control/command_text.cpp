/*
 * Takes control messages apart and checks the pieces, without keeping any state between calls.
 * splitMessage returns views into its input, so the message must outlive them, while splitFields
 * and GetBetweenStr return copies. The parsers report bad input through their result; only
 * passwordEquals throws, when no digest can be computed.
 */
#include "control/command_text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <stdexcept>

namespace zgw {

Message splitMessage(std::string_view message) {
  Message out;
  if (message.size() >= 4) out.word = message.substr(0, 4);
  // Five bytes, such as "PASS" and a space, still leave the argument empty; with "PASS abc" it is
  // "abc".
  if (message.size() >= 6) out.argument = message.substr(5);
  return out;
}

std::vector<std::string> splitFields(std::string_view text, char separator) {
  std::vector<std::string> fields;
  // Gives one field more than there are separators: "a,,b" becomes "a", "" and "b", and "a," ends
  // with an empty field.
  for (;;) {
    const std::size_t at = text.find(separator);
    fields.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

std::optional<long long> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, so "+-1" and "--1" stay refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // from_chars stops at the first non-digit, so "12a" parses as 12 but `end` is short of the
  // text's end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr unsigned long long kMax = static_cast<unsigned long long>(LLONG_MAX);
  // The negative range reaches one further: 9223372036854775808 is accepted only after a minus.
  // Negating it as a long long would overflow, so LLONG_MIN is returned directly.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<long long>(magnitude);
  return magnitude == kMax + 1 ? LLONG_MIN : -static_cast<long long>(magnitude);
}

// The result keeps `start`: "x (abc) y" with "(" and ")" gives "(abc", and callbackProves drops
// that first byte.
std::string GetBetweenStr(std::string_view text, std::string_view start, std::string_view end) {
  const std::size_t from = text.find(start);
  std::string_view rest = text.substr(from == std::string_view::npos ? 0 : from);
  return std::string(rest.substr(0, rest.find(end)));
}

bool IsIPv4(std::string_view text) {
  const std::vector<std::string> parts = splitFields(text, '.');
  if (parts.size() < 4) return false;
  for (const std::string& part : parts) {
    const auto value = parseSignedDecimal(part);
    if (!value || *value < 0 || *value > 255) return false;
  }
  return true;
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control bytes, refusing UTF-8 text.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

bool passwordEquals(std::string_view given, std::string_view expected) {
  // Digests of equal size hide the length of the password from the comparison's timing.
  unsigned char a[EVP_MAX_MD_SIZE];
  unsigned char b[EVP_MAX_MD_SIZE];
  unsigned int sizeA = 0;
  unsigned int sizeB = 0;
  if (EVP_Digest(given.data(), given.size(), a, &sizeA, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(expected.data(), expected.size(), b, &sizeB, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  const bool sameDigest = CRYPTO_memcmp(a, b, sizeA) == 0;
  // `&` evaluates both sides, where `&&` would skip the length comparison after a digest mismatch.
  return sameDigest & (given.size() == expected.size());
}

}  // namespace zgw
