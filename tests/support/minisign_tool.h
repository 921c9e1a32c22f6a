#pragma once

// Keys and signatures made by the minisign tool itself, for the tests of the
// update's signature check: a key pair without a password in a temporary
// folder, and signatures of given bytes with a given trusted comment, in
// either form. Throws std::runtime_error when the tool fails (a test set-up
// fault).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/temp_folder.h"

namespace zelmar::testing {

// Runs a program (found on PATH) to its end; its standard output, or
// std::runtime_error with its error output when it fails.
std::string run_tool(const std::vector<std::string>& argv);

class MinisignKeys {
public:
    enum class Form { Prehashed, Legacy };

    MinisignKeys();

    // The public key file's text, and its base64 (as the update
    // configuration carries it).
    std::string public_key_file() const;
    std::string pubkey_base64() const;
    const std::filesystem::path& public_key_path() const { return m_public; }

    // The signature file of `bytes` with the trusted comment, and its base64
    // (as the update feed carries it).
    std::string sign(std::string_view bytes, std::string_view trusted_comment, Form form = Form::Prehashed) const;
    std::string sign_base64(std::string_view bytes, std::string_view trusted_comment,
                            Form form = Form::Prehashed) const;
    // The signature of a file where it lies, written beside it as "<file>.minisig".
    std::filesystem::path sign_file(const std::filesystem::path& file, std::string_view trusted_comment,
                                    Form form = Form::Prehashed) const;

private:
    TempFolder m_folder;
    std::filesystem::path m_public;
    std::filesystem::path m_secret;
};

}  // namespace zelmar::testing
