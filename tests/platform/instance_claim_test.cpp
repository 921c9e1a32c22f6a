// The single instance's listener against clients that misbehave: one that
// sends part of its message and then nothing, one that sends a byte now and
// then. Neither may keep a later start from being served.

#include "platform/instance_claim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "fakes/temp_folder.h"

namespace zelmar::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first instance, recording the later starts it is handed.
struct First {
    explicit First(const std::filesystem::path& folder)
    {
        auto claimed = claim_instance(folder, "test", InstanceStart{{"/usr/bin/zelmar"}, "/", ""},
                                      [this](InstanceStart start) {
                                          std::lock_guard lock(mutex);
                                          starts.push_back(std::move(start));
                                          changed.notify_all();
                                      });
        EXPECT_TRUE(claimed) << claimed.error().text;
        if (claimed)
            listener = std::move(std::get<FirstInstance>(*claimed).listener);
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return starts.size() >= count; });
    }

    std::unique_ptr<InstanceListener> listener;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<InstanceStart> starts;
};

// A connection to the instance's socket that the test drives by hand.
UniqueFd connect_to(const std::filesystem::path& socket)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

// Whether the other side has closed the connection (reading gives its end).
bool closed_by_peer(int fd, std::chrono::milliseconds within)
{
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(within.count())) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// The start of a valid message (its marker, one argument of 100000 bytes),
// which the client then sends a byte at a time.
std::string message_start()
{
    std::string bytes;
    for (std::uint32_t value : {0x5a534932u, 1u, 100000u})
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    return bytes;
}

// Sends the start of a message, then a byte every 200 ms until the other side
// hangs up or 4 s have passed; how long it was kept.
std::chrono::milliseconds dribble(int fd)
{
    const auto connected = Clock::now();
    const std::string start = message_start();
    if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size()))
        return 0ms;
    while (Clock::now() - connected < 4s) {
        if (closed_by_peer(fd, 200ms) || ::send(fd, "x", 1, MSG_NOSIGNAL) != 1)
            break;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected);
}

TEST(InstanceListener, ASlowClientIsDroppedAfterASecondAndKeepsNoLaterStartWaiting)
{
    testing::TempFolder folder;
    First first(folder.path());
    ASSERT_TRUE(first.listener);

    auto slow = connect_to(folder / "test.sock");
    std::chrono::milliseconds kept{};
    std::thread slow_client([&] { kept = dribble(slow.get()); });

    // A second start while the slow one dribbles on: served beside it.
    auto later = claim_instance(folder.path(), "test", InstanceStart{{"/usr/bin/zelmar", "--later"}, "/home", ""}, nullptr);
    slow_client.join();
    ASSERT_TRUE(later) << later.error().text;
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
    ASSERT_TRUE(first.wait_for(1, 5s));
    EXPECT_EQ(first.starts[0].argv, (std::vector<std::string>{"/usr/bin/zelmar", "--later"}));
    // The slow one was let go once its second was over, not at the end of its 4 s.
    EXPECT_LT(kept, 3s);
    EXPECT_EQ(first.starts.size(), 1u);
}

TEST(InstanceListener, AClientThatSendsNothingIsDropped)
{
    testing::TempFolder folder;
    First first(folder.path());
    ASSERT_TRUE(first.listener);
    auto silent = connect_to(folder / "test.sock");
    EXPECT_TRUE(closed_by_peer(silent.get(), 5s));
    EXPECT_TRUE(first.starts.empty());
}

// A later start over the listener's limits is refused before it is sent,
// with the limit it passes; one at the limits is handed over whole.
TEST(InstanceClaim, ALaterStartIsHeldToTheListenersLimitsBeforeItIsSent)
{
    testing::TempFolder folder;
    First first(folder.path());
    ASSERT_TRUE(first.listener);

    auto arguments = [](std::size_t count, std::size_t each) {
        std::vector<std::string> argv{"/usr/bin/zelmar"};
        while (argv.size() < count)
            argv.push_back(std::string(each, 'a'));
        return argv;
    };
    // argv[0] and the folder "/home" take 20 bytes of the budget.
    const std::size_t rest = max_handed_bytes - 20;
    struct Case {
        std::string name;
        InstanceStart start;
        std::string error;  // empty: handed over
    };
    const Case cases[] = {
        {"4096 arguments", {arguments(4096, 1), "/home", ""}, ""},
        {"4097 arguments", {arguments(4097, 1), "/home", ""},
         "this start has 4097 arguments; the running instance takes at most 4096"},
        {"1 MiB in all", {{"/usr/bin/zelmar", std::string(rest, 'a')}, "/home", ""}, ""},
        {"1 MiB and a byte", {{"/usr/bin/zelmar", std::string(rest, 'a')}, "/home", "t"},
         "this start's arguments, working folder and activation token are 1048577 bytes; the running instance "
         "takes at most 1048576"},
        {"1 MiB over many arguments", {arguments(4096, 300), "/home", ""},
         "this start's arguments, working folder and activation token are 1228520 bytes; the running instance "
         "takes at most 1048576"},
    };
    std::size_t handed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto later = claim_instance(folder.path(), "test", c.start, nullptr);
        if (!c.error.empty()) {
            ASSERT_FALSE(later);
            EXPECT_EQ(later.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(later) << later.error().text;
        EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
        ASSERT_TRUE(first.wait_for(++handed, 5s));
        std::lock_guard lock(first.mutex);
        EXPECT_EQ(first.starts.back().argv, c.start.argv);
        EXPECT_EQ(first.starts.back().cwd, c.start.cwd);
    }
    // The running instance was never sent what it would have dropped.
    std::lock_guard lock(first.mutex);
    EXPECT_EQ(first.starts.size(), handed);
}

// The executable's claim, released to the program's listener: the starts it
// read stay with the claim, one on its way when the release comes is read to
// its end, and those that come meanwhile wait on the socket, which stays, for
// the next listener.
TEST(InstanceListener, AReleasedClaimKeepsItsSocketAndItsStartsAndTheNextListenerServesTheRest)
{
    testing::TempFolder folder;
    auto claimed = claim_instance(folder.path(), "test", InstanceStart{{"/usr/bin/zelmar"}, "/", ""}, nullptr);
    ASSERT_TRUE(claimed) << claimed.error().text;
    auto listener = std::move(std::get<FirstInstance>(*claimed).listener);
    auto later = [&](std::string arg) {
        auto handed = claim_instance(folder.path(), "test", InstanceStart{{"/usr/bin/zelmar", std::move(arg)}, "/", ""},
                                     nullptr);
        EXPECT_TRUE(handed && std::holds_alternative<HandedOver>(*handed)) << (handed ? "" : handed.error().text);
    };
    later("one");

    // Its marker and count first, its one argument, folder and token once
    // the release has begun.
    auto on_its_way = connect_to(folder / "test.sock");
    std::string head, tail;
    for (std::uint32_t value : {0x5a534932u, 1u})
        head.append(reinterpret_cast<const char*>(&value), sizeof value);
    for (std::string_view text : {"two", "/", ""}) {
        auto size = static_cast<std::uint32_t>(text.size());
        tail.append(reinterpret_cast<const char*>(&size), sizeof size);
        tail += text;
    }
    ASSERT_EQ(::send(on_its_way.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    ReleasedClaim released;
    std::thread releasing([&] { released = listener->release(); });
    ASSERT_EQ(::send(on_its_way.get(), tail.data(), tail.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tail.size()));
    releasing.join();
    listener.reset();
    EXPECT_TRUE(std::filesystem::exists(folder / "test.sock"));
    std::thread three([&] { later("three"); });

    std::mutex mutex;
    std::condition_variable came;
    std::vector<std::string> served;
    std::vector<std::string> waited;
    for (const auto& start : released.waiting)
        waited.push_back(start.argv.back());
    auto next = listen_again(std::move(released), [&](InstanceStart start) {
        std::lock_guard lock(mutex);
        served.push_back(start.argv.back());
        came.notify_all();
    });
    three.join();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(came.wait_for(lock, 5s, [&] { return waited.size() + served.size() == 3; }));
    }
    // The one on its way when the release came went with the claim, unless the
    // listener had not taken it yet: then the next listener took it.
    auto all = waited;
    all.insert(all.end(), served.begin(), served.end());
    EXPECT_EQ(all, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(waited.front(), "one");

    next.reset();
    EXPECT_FALSE(std::filesystem::exists(folder / "test.sock")) << "the last listener removes the socket";
}

}  // namespace
}  // namespace zelmar::platform
