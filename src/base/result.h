#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zelmar {

// An error carries the text that the page, the log or the tray shows.
struct Error {
    std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that succeed with nothing.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text)
{
    return std::unexpected(Error{std::move(text)});
}

inline Status ok()
{
    return {};
}

}  // namespace zelmar

// Unwraps a Result or returns its error from the calling function.
#define TRY(expr)                                                   \
    __extension__({                                                 \
        auto&& r_ = (expr);                                         \
        if (!r_)                                                    \
            return std::unexpected(std::move(r_).error());          \
        std::move(r_).value();                                      \
    })

// The same for a Result<void>.
#define TRY_STATUS(expr)                                            \
    do {                                                            \
        auto&& r_ = (expr);                                         \
        if (!r_)                                                    \
            return std::unexpected(std::move(r_).error());          \
    } while (0)
