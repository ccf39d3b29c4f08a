// Tests of reading the temporary folder's path through a growing buffer.
#include "acquisition/temp_folder.h"

#include <gtest/gtest.h>

#include <vector>

namespace activation {
namespace {

// Behaves as GetTempPathW does for a folder of the given path.
struct FakeTempPath {
    std::u16string path;
    bool fails = false;
    std::vector<std::uint32_t> capacities;

    std::uint32_t operator()(std::uint32_t capacity, char16_t* buffer) {
        capacities.push_back(capacity);
        if (fails)
            return 0;
        const auto length = static_cast<std::uint32_t>(path.size());
        // The NUL counts toward the need: 259 characters fit a capacity of 260, while 304 return
        // 305 and leave the buffer untouched.
        if (length + 1 > capacity)
            return length + 1;
        path.copy(buffer, length);
        // copy() adds no terminator, so it is written here, and the returned length leaves it out.
        buffer[length] = u'\0';
        return length;
    }
};

TEST(QueryTempFolder, ReturnsTheWholePathWhateverItsLength) {
    struct Case {
        const char* name;
        std::u16string path;
        std::vector<std::uint32_t> capacities;
    };
    const std::u16string longPath = u"C:\\" + std::u16string(300, u'a') + u"\\";
    const std::u16string exactFit = u"C:\\" + std::u16string(255, u'b') + u"\\";  // 259 + NUL
    const Case cases[] = {
        {"usual folder", u"C:\\Users\\ann\\AppData\\Local\\Temp\\", {260}},
        {"exactly fills the first buffer", exactFit, {260}},
        {"longer than 260 characters", longPath, {260, 305}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTempPath fake{c.path, false, {}};
        // TempPathQuery is a std::function, which stores a copy of its callable; through std::ref
        // that copy still records into this fake.
        EXPECT_EQ(QueryTempFolder(std::ref(fake)), c.path);
        // Comparing whole lists also pins the number of queries: one when the path fits, two when
        // it does not.
        EXPECT_EQ(fake.capacities, c.capacities);
    }
}

TEST(QueryTempFolder, FailureGivesAnEmptyFolder) {
    FakeTempPath fake{u"C:\\Temp\\", true, {}};
    EXPECT_EQ(QueryTempFolder(std::ref(fake)), u"");
}

}  // namespace
}  // namespace activation
