// A message that a page posts over the bridge, read against the view's
// secret. A message that reads names a command, and a raw body's headers hold
// no line break or NUL.

#include <cctype>
#include <variant>

#include "base/text.h"
#include "framework/page_channel.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

namespace {

// The seeds carry it; a message without it is refused before it is read.
constexpr std::string_view view_secret = "5f0e6a1c9b2d4e7f8a3b6c1d0e9f2a4b7c6d5e8f1a0b3c2d9e4f7a6b5c8d1e0f";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = fuzz::as_text(data, size);
    const auto message = framework::parse_bridge_message(text, view_secret);
    if (!message) {
        require(!message.error().text.empty(), "a refusal says why");
        return 0;
    }
    require(std::string_view(text).starts_with(view_secret), "only the view's secret passes");
    require(!message->command.empty(), "a message names its command");
    if (const auto* raw = std::get_if<framework::RawBody>(&message->body)) {
        for (const auto& [name, value] : raw->headers) {
            require(text::is_header_value_safe(value), "a header value holds no line break or NUL");
            for (char c : name)
                require(!std::isupper(static_cast<unsigned char>(c)), "header names are lower case");
            require(raw->header(name) == value, "a header is found by its name");
        }
    }
    return 0;
}
