#pragma once

// One running instance per user session. The first start listens on a Unix
// socket in a private folder; a later start hands its command line and
// working folder to it and ends. Starts are serialised by a lock file beside
// the socket, so two starts at the same moment cannot both become the first,
// and a socket left behind by a crashed instance does not block the next one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zelmar::platform {

struct InstanceStart {
    std::vector<std::string> argv;  // the program's path first; bytes as given
    std::string cwd;
    // The desktop's token that lets the first instance take the foreground
    // for this start (XDG_ACTIVATION_TOKEN, or DESKTOP_STARTUP_ID on X11);
    // empty when the start had none.
    std::string activation_token;
};

// A first instance's claim as plain data, handed from the listener that
// made it to the next (the executable's to the program's, each with code of
// its own): the listening socket, which later starts queue on meanwhile, and
// the later starts that the first listener read and handed to no one, in
// their order.
struct ReleasedClaim {
    int socket = -1;  // owned by whoever holds the claim
    std::string path;
    std::uint64_t inode = 0;  // the socket file's, so that only our own is removed
    std::vector<InstanceStart> waiting;
};

// Listens while it lives; destroying it stops listening and removes the socket.
class InstanceListener {
public:
    virtual ~InstanceListener() = default;
    // Stops listening and gives the claim up to another listener, socket and
    // all (nothing is removed): the starts accepted so far are read to their
    // end first (each within its second). Once; the listener is then done.
    virtual ReleasedClaim release() = 0;
};

struct FirstInstance {
    std::unique_ptr<InstanceListener> listener;
};

// What the running instance takes from a later start: at most this many
// arguments, and at most this many bytes of arguments, working folder and
// activation token together. A larger start is not sent.
inline constexpr std::size_t max_handed_arguments = 4096;
inline constexpr std::size_t max_handed_bytes = 1 << 20;

// Another instance runs and has received our start.
struct HandedOver {};

// What a start handed to the running instance logs, and under which target.
inline constexpr std::string_view handed_over_target = "zelmar_desktop::single_instance";
inline constexpr std::string_view handed_over_message = "the program runs already; this start was handed to it";

using InstanceClaim = std::variant<FirstInstance, HandedOver>;

// Called on the listener's own thread for each later start.
using LaterStartHandler = std::function<void(InstanceStart)>;

// Claims the instance "name" in folder (which must exist and be private to
// the user). Errors: the folder cannot hold the lock or the socket, the
// running instance belongs to another user or does not answer, and a start
// over the running instance's limits: "this start has {} arguments; the
// running instance takes at most 4096", "this start's arguments, working
// folder and activation token are {} bytes; the running instance takes at
// most 1048576".
// Without a handler, the listener keeps the later starts for release().
Result<InstanceClaim> claim_instance(const std::filesystem::path& folder, std::string_view name,
                                     const InstanceStart& ours, LaterStartHandler on_later_start);

// Listens on a released claim's socket, from here on for on_later_start.
// The starts that waited in the claim are not its: the caller takes them.
std::unique_ptr<InstanceListener> listen_again(ReleasedClaim claim, LaterStartHandler on_later_start);

// This process's command line, working folder and activation token.
InstanceStart current_start();

}  // namespace zelmar::platform
