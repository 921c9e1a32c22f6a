// A message that a page posts over the bridge, read against the view's
// secret. A message that reads names a command, and a raw body's headers hold
// no line break or NUL. Read in steps as the engine hands it over (its head
// and length first), a message gets the answer that the read of the whole
// gives, but for the words of a refusal by its size. Its arguments read
// alike as a tree and as text: what the tree holds, the text readers find,
// and what they refuse, the tree refuses.

#include <cctype>
#include <variant>

#include "base/text.h"
#include "framework/args.h"
#include "framework/page_channel.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

namespace {

// The seeds carry it; a message without it is refused before it is read.
constexpr std::string_view view_secret = "5f0e6a1c9b2d4e7f8a3b6c1d0e9f2a4b7c6d5e8f1a0b3c2d9e4f7a6b5c8d1e0f";

// Limits small enough for the inputs to cross them.
std::size_t fuzz_limit(std::string_view command)
{
    return command == "save_download" ? 512 : 160;
}

void require_same_in_steps(std::string_view text)
{
    framework::Utf8PostedText posted{std::string(text)};
    const auto stepwise = framework::read_posted_message(posted, view_secret, fuzz_limit);
    const auto whole = framework::read_bridge_message(std::string(text), view_secret, fuzz_limit);
    if (stepwise) {
        require(whole && whole->command == stepwise->command, "a message read in steps reads whole alike");
    } else if (stepwise.error().text.find(" characters, at most ") != std::string::npos) {
        require(!whole && whole.error().text.starts_with("the IPC message is too large: "),
                "a message refused on its length is too large whole");
    } else {
        require(!whole && whole.error().text == stepwise.error().text, "a refusal in steps is the whole read's");
    }
}

// The two roads of a command's arguments: parsed whole into a tree, or a
// member taken from the text where it lies (what the offline cache does).
void require_roads_agree(const std::string& command, const framework::ArgsText& args)
{
    const auto tree = framework::parse_args_text(args);
    for (std::string_view key : {"url", "count", ""}) {
        framework::Invocation call{.command = command, .body = args};
        const auto taken = framework::take_arg_text(call, key);
        if (!taken) {
            const bool missing = taken.error().text.starts_with("invalid args `");
            require(missing || !tree, "arguments that the text road refuses, the tree refuses");
            require(!tree || !tree->is_object() || !tree->contains(std::string(key)),
                    "a member that the tree holds, the text road finds");
            continue;
        }
        if (!tree)
            continue;
        require(tree->is_object() && tree->contains(std::string(key)), "a member that the text road finds, the tree holds");
        require(framework::Json::parse(taken->text(), nullptr, false) == tree->at(std::string(key)),
                "the member's text is the tree's value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = fuzz::as_text(data, size);
    require_same_in_steps(text);
    // As the program reads it, its raw body then decoded as its command does.
    framework::Utf8PostedText posted{std::string(text)};
    const auto message = framework::read_posted_message(posted, view_secret);
    if (!message) {
        require(!message.error().text.empty(), "a refusal says why");
        return 0;
    }
    require(std::string_view(text).starts_with(view_secret), "only the view's secret passes");
    require(!message->command.empty(), "a message names its command");
    if (const auto* args = std::get_if<framework::ArgsText>(&message->body))
        require_roads_agree(message->command, *args);
    if (const auto* raw = std::get_if<framework::RawText>(&message->body)) {
        const auto body = framework::decode_raw_text(*raw);
        for (const auto& [name, value] : raw->headers) {
            require(text::is_header_value_safe(value), "a header value holds no line break or NUL");
            for (char c : name)
                require(!std::isupper(static_cast<unsigned char>(c)), "header names are lower case");
            require(!body || body->header(name) == value, "a header is found by its name");
        }
    }
    return 0;
}
