// The least a second start must do: take the instance lock, connect to the
// running instance's socket, send this start's command line, folder and
// activation token, and wait for the answer. The yardstick of
// second_start_bench; ends with 0 once handed over.

#include <cstdio>
#include <variant>

#include "platform/folders.h"
#include "platform/instance_claim.h"

int main()
{
    using namespace zelmar::platform;
    auto claim = claim_instance(temp_folder(), "be.zelmar.desktop", current_start(), nullptr);
    if (!claim) {
        std::fprintf(stderr, "%s\n", claim.error().text.c_str());
        return 1;
    }
    if (!std::holds_alternative<HandedOver>(*claim)) {
        std::fprintf(stderr, "no instance runs\n");
        return 1;
    }
    return 0;
}
