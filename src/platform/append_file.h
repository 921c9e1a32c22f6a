#pragma once

// Files written by appending, as a log is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"

namespace zelmar::platform {

// A file opened for appending only: every write lands at the current end,
// even while another process appends to the same file. A file that it creates
// is readable by this user alone, since a log may hold names of patients.
class AppendFile {
public:
    // Creates the file when missing (not its folder). Only a regular file is
    // taken (a link to one is followed): anything else is refused ("not a
    // regular file") without waiting on it, as opening a FIFO would wait for
    // a reader. Errors: that, or the system's text.
    static Result<AppendFile> open(const std::filesystem::path& path);

    AppendFile(AppendFile&&) noexcept = default;
    AppendFile& operator=(AppendFile&&) noexcept = default;

    // The open file's size as the system knows it, so that what other writers
    // appended counts too; none when it cannot be had.
    std::optional<std::uintmax_t> size() const;

    // Writes every byte, unbuffered; false at the first failure.
    bool write_all(std::string_view bytes);

private:
    explicit AppendFile(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

}  // namespace zelmar::platform
