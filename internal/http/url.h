#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace search::http {

// Decodes the %XX escapes of a request path ("+" stays a plus). nullopt when an
// escape is malformed.
std::optional<std::string> percentDecodePath(std::string_view raw);

// Escapes a decoded path for use in a Location header: bytes outside the
// characters a path may hold literally become %XX.
std::string encodePath(std::string_view path);

// Escapes one path segment so that nothing in it can change the path: every
// byte but A-Z a-z 0-9 - . _ ~ becomes %XX, and the segments "." and ".."
// become "%2E" and "%2E%2E".
std::string encodePathSegment(std::string_view segment);

}  // namespace search::http
