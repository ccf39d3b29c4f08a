// Tests of what starts the licensing script: the interpreter's full path as
// the application name, its command line, its working folder, and nothing at
// all without a system folder.
#include "acquisition/script_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acquisition/tests/fake_folder_query.h"
#include "testing/test_support.h"

namespace activation {
namespace {

using testing::FakeFolderQuery;

// The parameters as the interpreter sees them, character for character.
const std::u16string kExpectedParameters =
    u"/c cscript.exe //nologo %windir%\\system32\\\\slmgr.vbs -dli > \"%temp%\\_activation.txt\"";

std::vector<ScriptCommand> Started(FakeFolderQuery& systemFolder) {
    std::vector<ScriptCommand> started;
    StartLicenseScript(std::ref(systemFolder),
                       [&](const ScriptCommand& command) { started.push_back(command); });
    return started;
}

TEST(StartLicenseScript, StartsTheSystemInterpreterInTheSystemFolder) {
    struct Case {
        const char* name;
        std::u16string folder;
        std::u16string program;
    };
    const std::u16string longFolder = u"D:\\" + std::u16string(280, u'w') + u"\\System32";
    const Case cases[] = {
        {"usual system folder", u"C:\\Windows\\system32", u"C:\\Windows\\system32\\cmd.exe"},
        {"folder given with its backslash", u"C:\\", u"C:\\cmd.exe"},
        {"folder with blanks", u"C:\\Win dows\\system32", u"C:\\Win dows\\system32\\cmd.exe"},
        {"longer than 260 characters", longFolder, longFolder + u"\\cmd.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFolderQuery systemFolder{c.folder, false, {}};
        const std::vector<ScriptCommand> started = Started(systemFolder);
        ASSERT_EQ(started.size(), 1U);
        EXPECT_EQ(testing::Utf8(started[0].applicationName), testing::Utf8(c.program));
        EXPECT_EQ(testing::Utf8(started[0].directory), testing::Utf8(c.folder));
        // The quoted path, one blank, then the 84 characters and nothing more.
        const std::u16string quoted = u'"' + c.program + u"\" ";
        EXPECT_EQ(testing::Utf8(started[0].commandLine),
                  testing::Utf8(quoted + kExpectedParameters));
        EXPECT_EQ(started[0].commandLine.size(), quoted.size() + 84U);
    }
}

TEST(StartLicenseScript, StartsNothingWithoutASystemFolder) {
    FakeFolderQuery systemFolder{u"C:\\Windows\\system32", true, {}};
    EXPECT_TRUE(Started(systemFolder).empty());
}

}  // namespace
}  // namespace activation
