#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zgw {

/// One control message taken apart: bytes 1-4 are the command word (empty when the message is
/// shorter), byte 5 is never looked at, bytes 6 onwards are the argument. Nothing is trimmed.
struct Message {
  std::string_view word;
  std::string_view argument;
};
Message splitMessage(std::string_view message);

/// `text` split at every `separator`; an empty text is one empty field.
std::vector<std::string> splitFields(std::string_view text, char separator = ',');

/// A decimal integer with at most one leading "+" or "-"; nullopt for anything else, including
/// values outside the range of long long.
std::optional<long long> parseSignedDecimal(std::string_view text);

/// From the first `start` (or the beginning when there is none) up to, not including, the
/// first `end` after it (or the end of the text).
std::string GetBetweenStr(std::string_view text, std::string_view start, std::string_view end);

/// At least four dot-separated parts, each a signed decimal from 0 to 255.
bool IsIPv4(std::string_view text);

/// True when `text` holds a byte below 0x20 or 0x7F: text that could start a new line in the
/// log, or disguise one.
bool hasControlByte(std::string_view text);

/// Equal texts, in time that depends on neither where they differ nor whether the lengths do.
bool passwordEquals(std::string_view given, std::string_view expected);

}  // namespace zgw
