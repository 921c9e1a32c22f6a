#pragma once

// A text that a page posted to the message handler, as the engine holds it.
// The engine keeps a page's string in its own form (UTF-16 or Latin-1), and
// turning it into UTF-8 costs the main thread time in its size: a frame of
// another site can post hundreds of megabytes without the view's secret. So
// the core reads it in steps, its length and its head first (page_channel.h:
// read_posted_message), and converts the whole only when those let it
// through.

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/invoke.h"

namespace zelmar::framework {

// Main thread; it lives for the one call of WindowHost::script_message.
class PostedText {
public:
    virtual ~PostedText() = default;
    // Its length in UTF-16 code units, as the page's script counts it: its
    // UTF-8 form has at least as many bytes (and at most three times as many).
    virtual std::size_t length() const = 0;
    // The UTF-8 form of its first `count` code units (all of it when it is
    // shorter); the view stays valid until the next call.
    virtual std::string_view head(std::size_t count) = 0;
    // All of it as UTF-8, held by the owner that the engine's conversion
    // gave, so that megabytes are not copied again.
    virtual SharedText whole() = 0;
};

// A text that is UTF-8 already (a test's, the headless backend's), measured
// as the engine measures a string: an ill-formed sequence counts as the one
// U+FFFD that the engine would hold (its bytes are handed on as they are).
class Utf8PostedText final : public PostedText {
public:
    explicit Utf8PostedText(SharedText text);

    std::size_t length() const override { return m_length; }
    std::string_view head(std::size_t count) override;
    SharedText whole() override { return m_text; }

private:
    SharedText m_text;
    std::size_t m_length = 0;
};

}  // namespace zelmar::framework
