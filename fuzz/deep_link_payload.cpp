// The payload of the deep-link event and the links in it: a payload is read
// whole or not at all, and a social sign-in return's detail is JSON that
// holds what the link's query carried.

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "fuzz_check.h"
#include "links/deep_links.h"

using namespace zelmar;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto links = links::read_deep_link_payload(fuzz::as_text(data, size));
    if (!links)
        return 0;
    for (const Url& link : *links) {
        const auto social = links::social_sign_in_return(link);
        if (!social)
            continue;
        require(link.scheme() == links::link_scheme, "a social sign-in return has the program's scheme");
        const auto detail = json::parse_value(links::social_sign_in_json(*social));
        require(detail && detail->is_object(), "the detail is a JSON object");
        auto member = [&](const char* name) -> std::optional<std::string> {
            const auto it = detail->find(name);
            return it == detail->end() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
        };
        require(member("code") == social->code && member("provider") == social->provider &&
                    member("socialError") == social->social_error && detail->size() <= 3,
                "the detail holds the members of the query and no others");
    }
    return 0;
}
