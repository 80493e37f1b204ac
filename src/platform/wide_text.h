#pragma once

#include <string>

namespace zgw {

/// UTF-8 to the UTF-16 of the Windows API, and back (Windows only).
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& wide);

}  // namespace zgw
