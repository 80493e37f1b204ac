#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/status.h"

namespace zgw {

/// The Content-Security-Policy sent with the page: nothing from elsewhere, no script at all,
/// the inline style, and data: images (the page's empty icon).
inline constexpr const char* kStatusPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

/// How often the page reloads itself unless its address asks otherwise.
inline constexpr int kDefaultRefreshSeconds = 10;

/// The page's reload period from its `refresh` parameter: whole seconds from 0 (never) to 3600;
/// anything else, or no parameter, gives the default.
int refreshSeconds(const std::optional<std::string>& parameter);

/// The status as one HTML page with its own style and inline SVG graphs, reloading itself every
/// `refresh` seconds (0: never). Every text from outside is escaped.
std::string statusHtml(const StatusSnapshot& status, int refresh);

/// The same status as one JSON object.
std::string statusJson(const StatusSnapshot& status);

/// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace zgw
