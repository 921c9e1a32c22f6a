#pragma once

// The one handler of the pages' command calls. The framework hands it each
// call that the permission sets allow; it takes over the calls whose name is
// one of the page commands (answering through the call's responder, now or
// from a task) and declines every other name, which the framework answers
// with "Command {} not found".

#include <cstddef>
#include <string_view>

#include "framework/app.h"
#include "framework/invoke.h"

namespace zelmar::bridge {

// True when it took the call over; main thread. Each command reads its
// argument text where it runs (a pool command in its task, off the main
// thread), and a task decodes its raw body there; the offline cache's write
// takes its value as text.
bool dispatch_call(framework::Invocation& call);

// The longest message text a call of the command may be: a command whose
// arguments are small refuses a large text before anything of it is read;
// a document to save may be of 256 MiB.
std::size_t message_limit(std::string_view command);

// The handler to give the framework (AppBuilder::invoke_handler).
inline constexpr framework::TextCommandHandler dispatch_command{&dispatch_call, &message_limit};

}  // namespace zelmar::bridge
