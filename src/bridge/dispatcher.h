#pragma once

// The one handler of the pages' command calls. The framework hands it each
// call that the permission sets allow; it takes over the calls whose name is
// one of the page commands (answering through the call's responder, now or
// from a task) and declines every other name, which the framework answers
// with "Command {} not found".

#include "framework/invoke.h"

namespace zelmar::bridge {

// True when it took the call over; main thread.
bool dispatch_command(framework::Invocation& call);

}  // namespace zelmar::bridge
