// The update's download of a package with and without its check, through the
// program's HTTP client, from a server on loopback that sends at a given rate.
// The goal: the download and its check together take at most 1.05 times the
// download alone, because the package is hashed as it arrives and the check
// after the download is only the two Ed25519 verifications.
//
//   head -c 67108864 /dev/urandom > /tmp/pkg
//   minisign -G -W -p /tmp/key.pub -s /tmp/key.sec
//   minisign -S -s /tmp/key.sec -m /tmp/pkg -t "timestamp:1	version:0.2.0"
//   B=build/bench/bench/update_download_bench
//   $B download /tmp/pkg /tmp/pkg.minisig /tmp/key.pub 0.2.0 125     # the download alone
//   $B check /tmp/pkg /tmp/pkg.minisig /tmp/key.pub 0.2.0 125        # download and check
//   $B second-pass /tmp/pkg /tmp/pkg.minisig /tmp/key.pub 0.2.0 125  # the check after it, over the bytes
//
// Time the modes as whole processes in alternating pairs (A B A B, e.g. with
// /usr/bin/time) and compare the pairs' wall times. The last argument is the
// server's rate in MB/s (125: a gigabit link); 0 sends as fast as loopback
// goes, where the hash, which a real link hides behind the network, shows.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/files.h"
#include "updates/package_check.h"
#include "updates/release_feed.h"

namespace {

using namespace zelmar;

// Serves `body` to one GET on a loopback port at `bytes_per_second` (0: no
// limit); the port.
int serve_once(const std::string& body, double bytes_per_second, std::thread& server)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        std::exit(2);
    }
    server = std::thread([listener, &body, bytes_per_second] {
        int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto got = ::read(peer, buffer, sizeof buffer);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string head = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
            body.size());
        (void)write_all(peer, head);
        constexpr std::size_t block = 64 * 1024;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; sent < body.size(); sent += block) {
            if (bytes_per_second > 0)
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(sent) / bytes_per_second)));
            if (!write_all(peer, std::string_view(body).substr(sent, block)))
                break;
        }
        ::close(peer);
        ::close(listener);
    });
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s download|check|second-pass PACKAGE SIGNATURE_FILE PUBLIC_KEY_FILE VERSION MB_PER_S\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode != "download" && mode != "check" && mode != "second-pass") {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }
    auto package = read_whole_file(argv[2]);
    auto signature = read_whole_file(argv[3]);
    auto key = read_whole_file(argv[4]);
    if (!package || !signature || !key) {
        std::fprintf(stderr, "cannot read the package, the signature or the key\n");
        return 2;
    }
    std::thread server;
    const int port = serve_once(*package, std::atof(argv[6]) * 1e6, server);

    const updates::ReleaseFeed feed(updates::ReleaseFeedOptions{
        .settings = {.pubkey = base64::encode(*key), .require_signed_version = true},
        .user_agent = "zelmar-desktop/0.1.0 (linux)",
        .current_version = "0.1.0",
    });
    const updates::ReleaseInfo release{
        .version = argv[5],
        .url = fmt::format("http://127.0.0.1:{}/zelmar-desktop", port),
        .signature = base64::encode(*signature),
    };

    Result<std::string> downloaded = fail("no mode");
    if (mode == "check") {
        downloaded = feed.download_package(release);
    } else if (mode == "download" || mode == "second-pass") {
        auto client = platform::make_http_client(updates::download_client_options("zelmar-desktop/0.1.0 (linux)"));
        if (!client) {
            std::fprintf(stderr, "%s\n", client.error().text.c_str());
            return 2;
        }
        auto answer = (*client)->send({.url = release.url, .headers = {{"Accept", "application/octet-stream"}}});
        if (answer)
            downloaded = std::move(answer->body);
        else
            downloaded = std::unexpected(answer.error());
        if (downloaded && mode == "second-pass") {
            if (auto checked = feed.verify_package(*downloaded, release); !checked)
                downloaded = std::unexpected(checked.error());
        }
    }
    server.join();
    if (!downloaded) {
        std::fprintf(stderr, "%s\n", downloaded.error().text.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes\n", mode.c_str(), downloaded->size());
    return 0;
}
