// Tests of loading real report files through the Windows file calls.
#include "acquisition/report_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "acquisition/report_load_error.h"
#include "acquisition/windows_api.h"
#include "testing/scratch_folder_win.h"
#include "testing/test_support.h"

namespace activation {
namespace {

using testing::ScratchFolder;
using testing::Utf8;

std::u16string U16(const std::wstring& text) {
    return FromWide(text);
}

TEST(LoadReportFile, ReadsRealFilesInTheirEncoding) {
    struct Case {
        const char* name;
        std::string bytes;
        std::u16string expected;
    };
    const Case cases[] = {
        {"UTF-16 LE with mark", std::string("\xFF\xFEO\0K\0\n\0\xE9\0", 10), u"OK\r\n\u00e9\r\n"},
        {"UTF-8 with mark", "\xEF\xBB\xBFLicense Status: Licensed\n",
         u"License Status: Licensed\r\n"},
        {"ANSI code page without mark", "Caf\xE9\r\n\x80", u"Caf\u00e9\r\n\u20ac\r\n"},
        {"empty file", "", u""},
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write(L"report.txt", c.bytes);
        EXPECT_EQ(Utf8(LoadReportFile(U16(folder.File(L"report.txt")))), Utf8(c.expected));
    }
}

// Text without a mark is in the system's ANSI code page: decoded in place
// for a single-byte one, through a buffer of its own for a multi-byte one.
// This program runs once as it is (1252 under Wine) and once with a Japanese
// locale (932); ACTIVATION_EXPECTED_ACP says which code page a run must have,
// so that a locale that did not take effect fails instead of skipping.
TEST(LoadReportFile, AnsiTextInTheSystemCodePage) {
    if (const char* expectedAcp = std::getenv("ACTIVATION_EXPECTED_ACP")) {
        ASSERT_EQ(::GetACP(), std::strtoul(expectedAcp, nullptr, 10));
    }
    const std::string bytes("\x82\xA0\x82\xA2\nx\0\x82\xA0", 9);
    ReportText expected;
    switch (::GetACP()) {
        case 1252:
            expected = u"\u201a\u00a0\u201a\u00a2\r\nx\r\n";
            break;
        case 932:
            expected = u"\u3042\u3044\r\nx\r\n";
            break;
        default:
            GTEST_SKIP() << "no expectation for code page " << ::GetACP();
    }
    ScratchFolder folder;
    folder.Write(L"report.txt", bytes);
    EXPECT_EQ(Utf8(LoadReportFile(U16(folder.File(L"report.txt")))), Utf8(expected));
}

// A code page that the system cannot convert from, as the ANSI code page
// could be on a damaged system.
constexpr std::uint32_t kUnknownCodePage = 12345;

// Text without a mark is decoded by the system. A conversion that the system
// refuses has not decoded the report: the load fails, whichever way the
// bytes were read, instead of giving an empty text, or one of NULs, that
// would read as a report without labels.
TEST(DecodeInCodePage, AConversionTheSystemRefusesIsALoadError) {
    ASSERT_FALSE(::IsValidCodePage(kUnknownCodePage));
    const std::string report = "Operating System, RETAIL\r\nLicense Status: Licensed\r\n";
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(report.data()), report.size());
    EXPECT_EQ(Utf8(DecodeInCodePage(1252, bytes)), report);
    const auto unknown = [](ByteSpan ansi) { return DecodeInCodePage(kUnknownCodePage, ansi); };
    const std::u16string refused =
        u"The report could not be decoded in code page 12345 (system error 87)";
    testing::ExpectError<ReportLoadError>([&] { ReportTextFromBytes(bytes, unknown); }, refused);
    std::vector<std::uint8_t> handedOver(report.begin(), report.end());
    testing::ExpectError<ReportLoadError>(
        [&] { ReportTextFromBytes(std::move(handedOver), unknown); }, refused);
    // Nothing to convert is no conversion: an empty file is an empty report.
    EXPECT_EQ(DecodeInCodePage(kUnknownCodePage, ByteSpan()), u"");
}

TEST(LoadReportFile, RefusesAFileStillOpenForWriting) {
    ScratchFolder folder;
    folder.Write(L"report.txt", "License Status: Licensed\r\n");
    const std::wstring path = folder.File(L"report.txt");
    {
        const UniqueHandle writer =
            folder.Open(L"report.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(writer);
        EXPECT_THROW(LoadReportFile(U16(path)), ReportLoadError);
    }
    {
        // Another reader is no obstacle: only writers are kept out.
        const UniqueHandle reader = folder.Open(L"report.txt", GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(reader);
        EXPECT_EQ(LoadReportFile(U16(path)), u"License Status: Licensed\r\n");
    }
    EXPECT_EQ(LoadReportFile(U16(path)), u"License Status: Licensed\r\n");
}

TEST(LoadReportFile, MissingFileOrFolderIsALoadError) {
    ScratchFolder folder;
    EXPECT_THROW(LoadReportFile(U16(folder.File(L"absent.txt"))), ReportLoadError);
    EXPECT_THROW(LoadReportFile(U16(folder.File(L"no-such-folder\\report.txt"))), ReportLoadError);
    EXPECT_THROW(LoadReportFile(u""), ReportLoadError);
}

// Points TMP (the first place GetTempPathW looks) at a scratch folder for the
// length of a test.
class ReportInTempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t saved[32768] = {};
        hadTmp_ = ::GetEnvironmentVariableW(L"TMP", saved, 32768) > 0;
        savedTmp_ = saved;
        ::SetEnvironmentVariableW(L"TMP", folder_.Path().c_str());
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"TMP", hadTmp_ ? savedTmp_.c_str() : nullptr);
    }
    ScratchFolder folder_;
    bool hadTmp_ = false;
    std::wstring savedTmp_;
};

TEST_F(ReportInTempFolder, TempDirectoryIsTheSystemsWithItsBackslash) {
    EXPECT_EQ(GetTempDirectory(), U16(folder_.Path()));
}

TEST_F(ReportInTempFolder, LoadReportTextReadsTheReportThere) {
    folder_.Write(L"_activation.txt", "Operating System, RETAIL\nLicense Status: Licensed");
    EXPECT_EQ(LoadReportText(), u"Operating System, RETAIL\r\nLicense Status: Licensed\r\n");
}

TEST_F(ReportInTempFolder, EarlierReportIsRemovedUnlessItCannotBe) {
    folder_.Write(L"_activation.txt", "License Status: Licensed\r\n");
    EXPECT_TRUE(RemoveEarlierReport());
    EXPECT_FALSE(folder_.Exists(L"_activation.txt"));
    EXPECT_TRUE(RemoveEarlierReport()) << "no report is as good as a removed one";
    EXPECT_THROW(LoadReportText(), ReportLoadError);

    folder_.Write(L"_activation.txt", "License Status: Licensed\r\n", FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(RemoveEarlierReport());
    EXPECT_TRUE(folder_.Exists(L"_activation.txt"));
}

TEST_F(ReportInTempFolder, UnknownTempFolderLeavesTheStartingFolderAlone) {
    // The folder the tool was started from holds a file of the report's name
    // that is not the tool's.
    folder_.Write(L"_activation.txt", "Operating System, RETAIL\r\n");
    wchar_t startedIn[32768] = {};
    ASSERT_GT(::GetCurrentDirectoryW(32768, startedIn), 0u);
    ASSERT_TRUE(::SetCurrentDirectoryW(folder_.Path().c_str()));
    const std::wstring longFolder = folder_.Path() + std::wstring(270, L't') + L"\\";
    ::SetEnvironmentVariableW(L"TMP", longFolder.c_str());
    // Wine's GetTempPathW fails for such a folder; Windows reports it.
    const bool folderUnknown = GetTempDirectory().empty();
    if (folderUnknown) {
        EXPECT_FALSE(RemoveEarlierReport());
        EXPECT_TRUE(folder_.Exists(L"_activation.txt"));
        EXPECT_THROW(LoadReportText(), ReportLoadError);
    }
    ::SetCurrentDirectoryW(startedIn);
    if (!folderUnknown) {
        GTEST_SKIP() << "this system reports temporary folders beyond MAX_PATH";
    }
}

}  // namespace
}  // namespace activation
