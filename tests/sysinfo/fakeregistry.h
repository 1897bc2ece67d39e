#pragma once

// A registry of typed byte values under HKEY_LOCAL_MACHINE, a file system of
// names and a program starter, all in memory, recording what was asked of
// them. Plain C++ so the randomised reader test can use it without Qt.

#include "platform/systemservices.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vireon::testing {

struct FakeValue {
    std::uint32_t type = platform::kRegSz;
    std::string bytes;
};

// A REG_SZ as the registry stores it: the text and its terminating NUL.
inline FakeValue sz(const std::string& text) { return {platform::kRegSz, text + std::string(1, '\0')}; }

inline FakeValue dword(std::uint32_t v)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = char((v >> (8 * i)) & 0xFF);
    return {platform::kRegDword, bytes};
}

class FakeRegistry : public platform::SystemServices {
public:
    // Key path -> value name -> value. A key with no values is still a key.
    std::map<std::string, std::map<std::string, FakeValue>> keys;
    std::set<std::string> refusedKeys;  // open gives "access denied"
    std::set<std::string> files;        // ordinary files that exist
    std::set<std::string> programs;     // files that start when asked

    std::vector<std::string> openedKeys;
    std::vector<std::uint32_t> openAccess;
    std::vector<std::string> started;
    int closes = 0;
    int badCloses = 0;
    int liveHandles = 0;
    std::uint32_t lastQueryLength = 0;

    long regOpenKey(std::uint32_t root, const std::string& path, std::uint32_t, std::uint32_t access,
                    platform::RegKey* key) override
    {
        openedKeys.push_back(path);
        openAccess.push_back(access);
        if (root != platform::kHKeyLocalMachine) return platform::kErrorFileNotFound;
        if (refusedKeys.count(path)) return platform::kErrorAccessDenied;
        if (!keys.count(path)) return platform::kErrorFileNotFound;
        handles_.push_back(path);
        *key = handles_.size();  // never 0
        ++liveHandles;
        return platform::kErrorSuccess;
    }

    long regQueryValue(platform::RegKey key, const std::string& name, std::uint32_t* type, unsigned char* data,
                       std::uint32_t* length) override
    {
        if (!valid(key)) return platform::kErrorInvalidHandle;
        lastQueryLength = *length;
        const auto& values = keys.at(handles_[key - 1]);
        const auto it = values.find(name);
        if (it == values.end()) return platform::kErrorFileNotFound;
        *type = it->second.type;
        const std::string& bytes = it->second.bytes;
        if (bytes.size() > *length) {
            *length = std::uint32_t(bytes.size());
            return platform::kErrorMoreData;
        }
        std::memcpy(data, bytes.data(), bytes.size());
        *length = std::uint32_t(bytes.size());
        return platform::kErrorSuccess;
    }

    long regCloseKey(platform::RegKey key) override
    {
        ++closes;
        if (!valid(key)) {
            ++badCloses;
            return platform::kErrorInvalidHandle;
        }
        handles_[key - 1].clear();
        --liveHandles;
        return platform::kErrorSuccess;
    }

    bool fileExists(const std::string& path) override { return files.count(path) > 0; }

    bool startProgram(const std::string& path) override
    {
        if (!programs.count(path)) return false;
        started.push_back(path);
        return true;
    }

private:
    bool valid(platform::RegKey key) const { return key >= 1 && key <= handles_.size() && !handles_[key - 1].empty(); }
    std::vector<std::string> handles_;
};

}  // namespace vireon::testing
