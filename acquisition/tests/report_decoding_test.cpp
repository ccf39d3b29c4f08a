// Tests of how report file bytes become a ReportText: encodings, NUL, line ends.
#include "acquisition/report_decoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/report_load_error.h"
#include "testing/test_support.h"
#include "testing/utf16_bytes.h"
#include "testing/windows_1252.h"

namespace activation {
namespace {

using testing::Utf16;
using testing::Utf8;

ByteSpan Bytes(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

ReportText LoadInPlace(const std::string& bytes) {
    InPlaceReport report(bytes.size(), Bytes(bytes).first(std::min<std::size_t>(3, bytes.size())));
    return JoinReportLines(report.Read(
        [&](std::span<std::uint8_t> room) noexcept {
            std::copy(bytes.begin(), bytes.end(), room.begin());
            return ReportRead{bytes.size()};
        },
        Windows1252Table()));
}

// Loads `bytes` both ways the tool can: from a buffer of their own, and in
// place within the text's block. The two must agree, in text and in failure.
ReportText Load(const std::string& bytes) {
    std::optional<ReportText> inPlace;
    try {
        inPlace = LoadInPlace(bytes);
    } catch (const ReportLoadError&) {
    }
    try {
        ReportText fromBytes = ReportTextFromBytes(Bytes(bytes), DecodeWindows1252);
        EXPECT_TRUE(inPlace.has_value()) << "only the in-place load failed";
        if (inPlace) {
            EXPECT_EQ(Utf8(*inPlace), Utf8(fromBytes)) << "the in-place load differs";
        }
        return fromBytes;
    } catch (const ReportLoadError&) {
        EXPECT_FALSE(inPlace.has_value()) << "only the in-place load succeeded";
        throw;
    }
}

// Bytes of a report file and the ReportText they must give.
struct LoadCase {
    const char* name;
    std::string bytes;
    std::u16string expected;
};

void ExpectLoads(const std::vector<LoadCase>& cases) {
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8(Load(c.bytes)), Utf8(c.expected));
    }
}

TEST(ReportTextFromBytes, DecodesByByteOrderMarkOrAnsi) {
    ExpectLoads({
        {"UTF-8 mark is skipped", "\xEF\xBB\xBFLicense Status: Licensed\r\n",
         u"License Status: Licensed\r\n"},
        {"UTF-8 multi-byte and four-byte characters",
         "\xEF\xBB\xBF\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00e9\u20ac\U0001F600\r\n"},
        {"UTF-16 LE mark is skipped",
         "\xFF\xFE" + Utf16("Name: x\r\nLicense Status: Licensed", false),
         u"Name: x\r\nLicense Status: Licensed\r\n"},
        {"UTF-16 BE mark is skipped", "\xFE\xFF" + Utf16("Name: x\nStatus", true),
         u"Name: x\r\nStatus\r\n"},
        {"UTF-16 LE keeps a lone surrogate", std::string("\xFF\xFE\x00\xD8\x41\x00", 6),
         u"\xD800"
         u"A\r\n"},
        {"UTF-16 odd trailing byte is dropped", "\xFF\xFE" + Utf16("ab", false) + "c", u"ab\r\n"},
        {"no mark: Windows-1252, bytes of UTF-8 read as two characters",
         "Caf\xC3\xA9 \x80 \x81\r\n", u"Caf\u00c3\u00a9 \u20ac \u0081\r\n"},
        {"FF alone is no mark",
         "\xFF"
         "A",
         u"\u00ffA\r\n"},
        {"EF BB alone is no mark", "\xEF\xBB", u"\u00ef\u00bb\r\n"},
        {"mark only", "\xEF\xBB\xBF", u""},
        {"empty file", "", u""},
    });
}

TEST(ReportTextFromBytes, MakesEveryLineEndCrLf) {
    ExpectLoads({
        {"CR LF stays", "a\r\nb\r\n", u"a\r\nb\r\n"},
        {"LF alone", "a\nb\n", u"a\r\nb\r\n"},
        {"CR alone", "a\rb\r", u"a\r\nb\r\n"},
        {"LF CR is two line ends", "a\n\rb", u"a\r\n\r\nb\r\n"},
        {"CR CR LF is an empty line", "a\r\r\nb", u"a\r\n\r\nb\r\n"},
        {"last line without line end", "a\r\nb", u"a\r\nb\r\n"},
        {"empty lines kept", "\r\n\r\na\n\n", u"\r\n\r\na\r\n\r\n"},
        {"a lone line end", "\n", u"\r\n"},
    });
}

TEST(ReportTextFromBytes, TextEndsAtTheFirstNul) {
    ExpectLoads({
        {"NUL inside a line keeps the part before it",
         std::string("Name: x\r\nLicense Status: Lic\0ensed\r\nMore\r\n", 36),
         u"Name: x\r\nLicense Status: Lic\r\n"},
        {"NUL at the start gives nothing", std::string("\0abc", 4), u""},
        {"zeros of a short read", std::string("ab\r\n\0\0\0\0", 8), u"ab\r\n"},
        {"UTF-16 NUL unit",
         "\xFF\xFE" + Utf16("ab", false) + std::string(2, '\0') + Utf16("cd", false), u"ab\r\n"},
    });
}

// A read that delivers fewer bytes than the file has, into room that still
// holds whatever was there (a reader may leave anything past what it
// delivered): the bytes not delivered count as zero, in place and in a buffer
// of their own (ANSI text in a multi-byte code page) alike. The first bytes
// have chosen the encoding, also when the whole-file read delivers fewer.
TEST(ReadReport, BytesAShortReadDidNotDeliverAreZeroEitherWay) {
    struct Case {
        const char* name;
        std::string file;
        std::size_t delivered;
        std::u16string text;
    };
    const Case cases[] = {
        {"ANSI cut within a line", "License Status: Licensed\r\n", 11, u"License Sta\r\n"},
        {"ANSI cut at a line end", "a\r\nb\r\n", 3, u"a\r\n"},
        {"nothing delivered", "abc\r\n", 0, u""},
        {"all delivered", "abc", 3, u"abc\r\n"},
        {"UTF-16 cut within a unit", "\xFF\xFE" + Utf16("abcd", false), 7, u"abc\r\n"},
        {"UTF-8 cut after its mark", "\xEF\xBB\xBFxyz", 4, u"x\r\n"},
        {"UTF-8 cut within its mark", "\xEF\xBB\xBFxyz", 1, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shortRead = [&](std::span<std::uint8_t> room) noexcept {
            // Only the whole-file read is short; the first bytes come whole.
            const std::size_t delivered = room.size() == c.file.size() ? c.delivered : room.size();
            std::fill(room.begin(), room.end(), std::uint8_t{'Z'});
            std::copy_n(c.file.begin(), delivered, room.begin());
            return ReportRead{delivered};
        };
        const bool ansi = EncodingByMark(Bytes(c.file)) == ReportEncoding::Ansi;
        for (const bool inPlace : {true, false}) {
            if (!inPlace && !ansi) {
                continue;  // only ANSI text is ever read into a buffer of its own
            }
            SCOPED_TRACE(inPlace ? "in place" : "in a buffer of its own");
            const std::optional<AnsiTable> table =
                inPlace ? std::optional<AnsiTable>(Windows1252Table()) : std::nullopt;
            EXPECT_EQ(
                Utf8(ReportTextOf(ReadReport(c.file.size(), shortRead, table), DecodeWindows1252)),
                Utf8(c.text));
        }
    }
}

// A report file read as the tool reads it: its first bytes, then the whole
// file. A read that fails, the first or the second, fails the load, whatever
// it delivered; a read that delivers less than asked does not.
TEST(ReadReport, AFailedReadIsALoadErrorAndAShortOneIsNot) {
    constexpr std::uint32_t kNotReady = 21;
    struct Case {
        const char* name;
        std::string file;
        bool singleByteAnsi;  // false: a multi-byte ANSI code page, bytes in a buffer of their own
        int failingRead;      // 1: the first bytes, 2: the whole file, 0: none
        std::size_t delivered;  // what the whole-file read delivers when none fails
        std::u16string text;
    };
    const std::string ansi = "License Status: Licensed\r\n";
    const std::string utf16 = "\xFF\xFE" + Utf16("License Status: Licensed", false);
    const std::string utf8 =
        "\xEF\xBB\xBF"
        "License Status: Licensed";
    const Case cases[] = {
        {"first bytes of ANSI text", ansi, true, 1, 0, u""},
        {"whole ANSI text, in place", ansi, true, 2, 0, u""},
        {"first bytes of UTF-16 text", utf16, true, 1, 0, u""},
        {"whole UTF-16 text", utf16, true, 2, 0, u""},
        {"whole UTF-8 text", utf8, true, 2, 0, u""},
        {"first bytes in a multi-byte code page", ansi, false, 1, 0, u""},
        {"whole text in a multi-byte code page", ansi, false, 2, 0, u""},
        {"short read in place", ansi, true, 0, 11, u"License Sta\r\n"},
        {"short read in a multi-byte code page", ansi, false, 0, 11, u"License Sta\r\n"},
        {"nothing delivered", utf16, true, 0, 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        // Each read starts at the file's start; a failed one has delivered
        // its bytes all the same, which must count for nothing.
        const auto read = [&](std::span<std::uint8_t> room) noexcept {
            ++reads;
            const bool whole = room.size() == c.file.size();
            const std::size_t delivered = whole ? c.delivered : room.size();
            std::copy_n(c.file.begin(), c.failingRead == reads ? room.size() : delivered,
                        room.begin());
            return c.failingRead == reads ? ReportRead{room.size(), true, kNotReady}
                                          : ReportRead{delivered};
        };
        const std::optional<AnsiTable> table =
            c.singleByteAnsi ? std::optional<AnsiTable>(Windows1252Table()) : std::nullopt;
        if (c.failingRead == 0) {
            EXPECT_EQ(Utf8(ReportTextOf(ReadReport(c.file.size(), read, table), DecodeWindows1252)),
                      Utf8(c.text));
        } else {
            testing::ExpectError<ReportLoadError>(
                [&] { ReadReport(c.file.size(), read, table); },
                u"The report file could not be read (system error 21)");
        }
        EXPECT_EQ(reads, c.failingRead == 1 ? 1 : 2) << "the first bytes, then the whole file";
    }
}

TEST(ReportTextFromBytes, InvalidUtf8AfterItsMarkFailsTheLoad) {
    const std::pair<const char*, std::string> cases[] = {
        {"stray continuation byte", "\x80"},
        {"overlong two-byte form", "\xC0\xAF"},
        {"overlong three-byte form", "\xE0\x80\xAF"},
        {"overlong four-byte form", "\xF0\x80\x80\xAF"},
        {"encoded surrogate", "\xED\xA0\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"F5 lead byte", "\xF5\x80\x80\x80"},
        {"truncated at the end", "ok \xE2\x82"},
        {"missing continuation", "\xE2\x41\x41"},
        {"invalid after a NUL still fails", std::string("a\0\xFF", 3)},
    };
    for (const auto& [name, tail] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(Load("\xEF\xBB\xBF" + tail), ReportLoadError);
    }
    // The same bytes without the mark are ANSI text, which never fails.
    EXPECT_EQ(Utf8(Load("\xC0\xAF")), Utf8(u"\u00c0\u00af\r\n"));
}

TEST(ReportTextFromBytes, MemoryExhaustedWhileDecodingIsALoadError) {
    const std::string bytes = "License Status: Licensed";
    auto exhausted = [](ByteSpan) -> std::u16string { throw std::bad_alloc(); };
    EXPECT_THROW(DecodeReportBytes(Bytes(bytes), exhausted), ReportLoadError);
}

TEST(Windows1252, RoundTripsItsCharactersAndMarksTheRest) {
    std::string all;
    for (int b = 1; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    const std::u16string decoded = DecodeWindows1252(Bytes(all));
    EXPECT_EQ(decoded[0x80 - 1], u'\u20ac');
    EXPECT_EQ(decoded[0x9F - 1], u'\u0178');
    EXPECT_EQ(EncodeWindows1252(decoded), all);
    EXPECT_EQ(EncodeWindows1252(u"\u4e2d \U0001F600 \xD800"), "? ? ?");
}

}  // namespace
}  // namespace activation
