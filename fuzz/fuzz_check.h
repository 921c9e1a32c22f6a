#pragma once

// What the fuzz targets share: the input as text, and the check of a promise
// that a parser makes. A broken promise aborts, which libFuzzer reports as a
// crash with the input that broke it (and the replay program as a failure).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmar::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool holds, std::string_view promise)
{
    if (holds)
        return;
    std::fprintf(stderr, "broken promise: %.*s\n", static_cast<int>(promise.size()), promise.data());
    std::abort();
}

// The text before the first `separator` and the text after it; without one,
// the whole text and none.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator,
                                                                bool* found = nullptr)
{
    const auto at = text.find(separator);
    if (found)
        *found = at != std::string_view::npos;
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace zelmar::fuzz
