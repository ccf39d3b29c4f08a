// A stand-in for GetTempPathW and GetSystemDirectoryW, for the tests of what
// asks them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace activation::testing {

// Answers as those calls do for a folder of the given path, or fails; keeps
// the capacity of every buffer it was offered.
struct FakeFolderQuery {
    std::u16string path;
    bool fails = false;
    std::vector<std::uint32_t> capacities;

    std::uint32_t operator()(std::uint32_t capacity, char16_t* buffer) {
        capacities.push_back(capacity);
        if (fails) {
            return 0;
        }
        const auto length = static_cast<std::uint32_t>(path.size());
        if (length + 1 > capacity) {
            return length + 1;
        }
        path.copy(buffer, length);
        buffer[length] = u'\0';
        return length;
    }
};

}  // namespace activation::testing
