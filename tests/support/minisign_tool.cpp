/*
 * Drives the minisign tool for tests. run_tool spawns a program with stdin from /dev/null and its
 * stdout and stderr in files of a temporary folder, then returns the stdout or throws with the
 * stderr. MinisignKeys makes a key pair without a password in its own folder when it is
 * constructed. It signs by writing the bytes to a file and having minisign write the detached
 * signature beside it.
 */
#include "support/minisign_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <stdexcept>

#include "base/base64.h"

extern char** environ;

namespace zelmar::testing {

std::string run_tool(const std::vector<std::string>& argv)
{
    TempFolder output;
    const auto out_path = output / "stdout";
    const auto err_path = output / "stderr";
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0] and returns an error number rather than setting
    // errno.
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error(argv[0] + " could not be started");
    int status = 0;
    // waitpid is retried only when a signal interrupts it; any other failure throws.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error(argv[0] + ": waitpid failed");
    }
    // Death by a signal counts as failure, as does a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed: " + read_file(err_path));
    return read_file(out_path);
}

MinisignKeys::MinisignKeys() : m_public(m_folder / "key.pub"), m_secret(m_folder / "key.sec")
{
    // -G makes the pair and -W leaves the secret key without a password, so signing asks nothing
    // of stdin, which is /dev/null.
    run_tool({"minisign", "-G", "-W", "-p", m_public.string(), "-s", m_secret.string()});
}

std::string MinisignKeys::public_key_file() const
{
    return read_file(m_public);
}

std::string MinisignKeys::pubkey_base64() const
{
    return base64::encode(public_key_file());
}

std::filesystem::path MinisignKeys::sign_file(const std::filesystem::path& file, std::string_view trusted_comment,
                                              Form form) const
{
    std::vector<std::string> argv = {"minisign", "-S", "-s", m_secret.string(), "-m", file.string(), "-t",
                                     std::string(trusted_comment)};
    // -l makes a legacy signature over the bytes themselves; without it minisign signs a hash of
    // them.
    if (form == Form::Legacy)
        argv.push_back("-l");
    run_tool(argv);
    return file.string() + ".minisig";
}

std::string MinisignKeys::sign(std::string_view bytes, std::string_view trusted_comment, Form form) const
{
    // The shared count gives each signed file its own name, package-0, package-1 and so on, and
    // being atomic it increments without a data race across threads.
    static std::atomic<int> counter{0};
    TempFolder work;
    const auto file = work / ("package-" + std::to_string(counter++));
    write_file(file, bytes);
    // The signature text is read here, while the work folder is still in scope.
    return read_file(sign_file(file, trusted_comment, form));
}

std::string MinisignKeys::sign_base64(std::string_view bytes, std::string_view trusted_comment, Form form) const
{
    return base64::encode(sign(bytes, trusted_comment, form));
}

}  // namespace zelmar::testing
