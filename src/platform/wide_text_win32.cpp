/*
 * Converts between UTF-8 and UTF-16 by calling the system converter twice, first to measure the
 * result, then to fill a string of that size.
 */
#include <windows.h>

#include "platform/wide_text.h"

namespace zgw {

std::wstring widen(const std::string& text) {
  // The explicit length keeps a terminator out of the count; empty input measures 0 and gives an
  // empty string.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  // Sized in bytes: the single unit U+00E9 needs 2.
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

}  // namespace zgw
