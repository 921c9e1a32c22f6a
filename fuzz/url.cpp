// The URL parser, with and without a base. Input: "base\ninput", or an input
// alone (the parser drops every line feed, so one cannot be part of a URL).
// Every URL's serialisation parses again to itself, with or without the base.

#include "base/url.h"
#include "fuzz_check.h"

using namespace zelmar;
using fuzz::require;

namespace {

void check_url(const Url& url)
{
    const auto again = Url::parse(url.href());
    require(again.has_value(), "a URL's href parses");
    require(again->href() == url.href(), "a URL's href parses to itself");
    require(again->origin().serialize() == url.origin().serialize(), "the href keeps the origin");
    require(url.href().starts_with(url.href_without_fragment()), "the href without fragment is its prefix");
    require(!url.host() || url.host_kind() != HostKind::none, "a host has a kind");
    // Resolving the href against the URL itself gives it back.
    const auto resolved = url.resolve(url.href());
    require(resolved && resolved->href() == url.href(), "a URL resolves its own href to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    bool has_base = false;
    const auto [first, second] = fuzz::split_once(fuzz::as_text(data, size), '\n', &has_base);
    if (!has_base) {
        if (auto url = Url::try_parse(first))
            check_url(*url);
        else
            require(!url_failure_name(url.error()).empty(), "a failure has a name");
        return 0;
    }
    const auto base = Url::parse(first);
    if (!base)
        return 0;
    check_url(*base);
    if (auto url = Url::try_parse(second, &*base)) {
        check_url(*url);
        // The href is absolute: the base no longer matters.
        const auto again = Url::parse(url->href(), *base);
        require(again && again->href() == url->href(), "an href resolves to itself against the base");
    }
    return 0;
}
