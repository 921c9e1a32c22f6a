// The arguments of a start, as a later start hands them to the running one
// (the program's path first, NUL between arguments, as the system keeps a
// command line): the start at login is "--autostart" exactly, anywhere; a
// link is taken only from a start with one argument, of the program's scheme.

#include <algorithm>
#include <string>
#include <vector>

#include "base/url.h"
#include "framework/deep_link.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "core/start_at_login.h"

using namespace zelmar;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto pieces = text::split(fuzz::as_text(data, size), '\0');
    const std::vector<std::string> argv(pieces.begin(), pieces.end());

    std::vector<const char*> pointers;
    for (const auto& arg : argv)
        pointers.push_back(arg.c_str());
    const bool at_login = started_at_login(pointers);
    require(at_login == std::any_of(argv.begin(), argv.end(), [](const std::string& arg) {
                return arg == autostart_argument;
            }),
            "only \"--autostart\" itself marks a start at login");

    const std::vector<std::string> schemes = {"be.zelmar.desktop", "Other+Scheme"};
    if (const auto link = framework::deep_link_from_arguments(argv, schemes)) {
        require(argv.size() == 2, "a link comes from a start with one argument");
        const auto url = Url::parse(*link);
        require(url && url->href() == *link, "the link is a URL as the parser writes it");
        require(url->scheme() == "be.zelmar.desktop" || url->scheme() == "other+scheme",
                "the link has one of the schemes");
    }
    return 0;
}
