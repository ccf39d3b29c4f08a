// Tests of reading a folder's path through a growing buffer.
#include "acquisition/folder_query.h"

#include <gtest/gtest.h>

#include <vector>

#include "acquisition/tests/fake_folder_query.h"

namespace activation {
namespace {

using testing::FakeFolderQuery;

TEST(QueryFolder, ReturnsTheWholePathWhateverItsLength) {
    struct Case {
        const char* name;
        std::u16string path;
        std::vector<std::uint32_t> capacities;
    };
    // 3 + 300 + 1 = 304 characters, so with the NUL the fake asks for 305, the second capacity
    // expected below.
    const std::u16string longPath = u"C:\\" + std::u16string(300, u'a') + u"\\";
    const std::u16string exactFit = u"C:\\" + std::u16string(255, u'b') + u"\\";  // 259 + NUL
    const Case cases[] = {
        {"usual folder", u"C:\\Users\\ann\\AppData\\Local\\Temp\\", {260}},
        {"exactly fills the first buffer", exactFit, {260}},
        {"longer than 260 characters", longPath, {260, 305}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFolderQuery fake{c.path, false, {}};
        // Through std::ref the calls land in this fake and not in a copy, so the capacities it
        // recorded can be compared afterwards.
        EXPECT_EQ(QueryFolder(std::ref(fake)), c.path);
        EXPECT_EQ(fake.capacities, c.capacities);
    }
}

TEST(QueryFolder, FailureGivesAnEmptyFolder) {
    // A path is set although the call fails, so the empty result cannot stem from an empty path.
    FakeFolderQuery fake{u"C:\\Temp\\", true, {}};
    EXPECT_EQ(QueryFolder(std::ref(fake)), u"");
}

}  // namespace
}  // namespace activation
