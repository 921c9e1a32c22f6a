/*
 * Serves built-in files from a map held in memory. The transparent std::less<> lets get look up a
 * string_view key without building a std::string. Each hit returns a fresh byte copy of the stored
 * text, and an absent key returns nothing.
 */
#pragma once

// A table of built-in files held in memory.

#include <map>
#include <string>

#include "framework/assets.h"

namespace zelmar::fakes {

class FakeAssets final : public framework::Assets {
public:
    std::map<std::string, std::string, std::less<>> files;

    FakeAssets() = default;
    explicit FakeAssets(std::map<std::string, std::string, std::less<>> table) : files(std::move(table)) {}

    std::optional<framework::Bytes> get(std::string_view key) const override
    {
        auto it = files.find(key);
        if (it == files.end())
            return std::nullopt;
        return framework::Bytes(it->second.begin(), it->second.end());
    }
};

}  // namespace zelmar::fakes
