#include "offline_cache/cache_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace zelmar::offline_cache {
namespace {

Error errno_error(int code)
{
    return Error{std::generic_category().message(code)};
}

std::unexpected<Error> last_errno()
{
    return std::unexpected(errno_error(errno));
}

// Closes the descriptor on every early return.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now and reports the outcome: a close can be the first to report
    // a write error (NFS, quota).
    Status close()
    {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0 && errno != EINTR)
            return last_errno();
        return ok();
    }

private:
    int m_fd;
};

// Creates every missing folder of `folder`, top-down, private to the user.
Status create_folders(const std::filesystem::path& folder)
{
    if (folder.empty())
        return ok();
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? ok() : std::unexpected(errno_error(ENOTDIR));
    if (errno != ENOENT)
        return last_errno();
    if (folder.has_parent_path() && folder.parent_path() != folder)
        TRY_STATUS(create_folders(folder.parent_path()));
    // Another writer may have made it in the meantime.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return last_errno();
    return ok();
}

Status write_all(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return last_errno();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return ok();
}

// Makes the rename itself durable: the folder's entry is what a power cut
// would otherwise lose.
Status flush_folder(const std::filesystem::path& folder)
{
    FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return last_errno();
    if (::fsync(fd.get()) != 0)
        return last_errno();
    return fd.close();
}

}  // namespace

std::string lower_hex_bytes(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

std::filesystem::path cache_file_path(const std::filesystem::path& product_folder, std::string_view api_base)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    // SHA-256 of a few bytes in memory cannot fail short of a broken OpenSSL.
    if (EVP_Digest(api_base.data(), api_base.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1)
        digest_length = 0;
    const std::span<const std::uint8_t> first_four(digest, std::min(digest_length, 4u));
    return product_folder / ("offline-cache-" + lower_hex_bytes(first_four) + ".bin");
}

std::filesystem::path temp_path(const std::filesystem::path& path)
{
    std::filesystem::path temp = path;
    temp += ".tmp";
    return temp;
}

Status write_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)
{
    const std::filesystem::path folder = path.parent_path();
    TRY_STATUS(create_folders(folder));

    const std::filesystem::path temp = temp_path(path);
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return last_errno();
    // A temporary file left by an earlier run keeps its old mode through
    // O_CREAT; the cache is for the user's eyes only.
    if (::fchmod(fd.get(), 0600) != 0)
        return last_errno();
    TRY_STATUS(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0)
        return last_errno();
    TRY_STATUS(fd.close());
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return last_errno();
    return flush_folder(folder);
}

Result<FileContent> read_file(const std::filesystem::path& path, std::uint64_t limit)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return last_errno();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return last_errno();
    if (!S_ISREG(info.st_mode))
        return std::unexpected(errno_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));

    FileContent content;
    content.size = static_cast<std::uint64_t>(info.st_size);
    if (content.size > limit)
        return content;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(content.size));
    std::size_t done = 0;
    // The file may change size while we read it: read to its end, up to one
    // byte past the limit.
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > limit)
                break;
            bytes.resize(std::min<std::uint64_t>(bytes.size() + 65536, limit + 1));
        }
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return last_errno();
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    if (done > limit) {
        content.size = std::max<std::uint64_t>(content.size, done);
        return content;
    }
    bytes.resize(done);
    content.size = done;
    content.bytes = std::move(bytes);
    return content;
}

}  // namespace zelmar::offline_cache
