#include "bridge/dispatcher.h"

namespace zelmar::bridge {

bool dispatch_command(framework::Invocation&)
{
    // No page command is served yet: every call is declined.
    return false;
}

}  // namespace zelmar::bridge
