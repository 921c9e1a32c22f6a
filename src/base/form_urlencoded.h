#pragma once

// application/x-www-form-urlencoded: the name-value pairs of URL queries and
// of HTML form posts, as browsers read and write them.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmar {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on '&', then on the first '='; '+' reads as a blank, "%XX" as its
// byte, and bytes that are no UTF-8 as U+FFFD. Empty pieces ("a&&b") are
// skipped; a piece without '=' is a name with the empty value. Keeps the
// pairs in order, repeated names included.
FormPairs parse_form_urlencoded(std::string_view input);

// The inverse: "name=value" pairs joined by '&', blanks written as '+' and
// everything outside the unreserved characters percent-encoded.
std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace zelmar
