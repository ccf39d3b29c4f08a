// Tests of value extraction, text search and ASCII lower-casing.
#include "analysis/report_text.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace activation {
namespace {

using testing::Utf8;

// Checks the three text functions with tables of inputs and exact results. ExtractCase feeds the
// extraction test, where an empty expected value stands for every way of finding nothing, so those
// rows cannot tell a missing label from an empty value. The search test fixes the positions,
// counted from 1, on which the arithmetic of the extraction rests. The lower-casing test guards
// the limits of the ASCII range.
struct ExtractCase {
    const char* name;
    std::u16string text;
    std::u16string label;
    std::u16string terminator;
    std::u16string expected;
};

TEST(ExtractReportValue, CutsTheRestOfTheLabelsLine) {
    const std::u16string report =
        u"Name: Windows(R), Professional edition\r\n"
        u"Description: Windows(R) Operating System, RETAIL channel\r\n"
        u"License Status: Licensed\r\n";
    // In the row with the label at the very end, the text has 19 units and the label sits at 4, so
    // the value would start at 20; that is past the end and FindText gives 0. With the terminator
    // right after the label, both positions are 17 and the value has length 0. Either way the
    // result is empty.
    const ExtractCase cases[] = {
        {"value on a middle line", report, u"Operating System, ", u"\r\n", u"RETAIL channel"},
        {"value on the last line", report, u"License Status: ", u"\r\n", u"Licensed"},
        {"label inside a line after other words",
         u"Volume activation expiration: 259198 minute(s)\r\n", u"expiration: ", u"\r\n",
         u"259198 minute(s)"},
        {"blanks around the value are kept", u"License Status:   Licensed  \r\n",
         u"License Status: ", u"\r\n", u"  Licensed  "},
        {"label at the very end of the text", u"x\r\nLicense Status: ", u"License Status: ",
         u"\r\n", u""},
        {"terminator right after the label", u"License Status: \r\nnext\r\n", u"License Status: ",
         u"\r\n", u""},
        {"first occurrence wins even when empty",
         u"License Status: \r\nLicense Status: Licensed\r\n", u"License Status: ", u"\r\n", u""},
        {"first occurrence wins when both have values",
         u"License Status: Notification\r\nLicense Status: Licensed\r\n", u"License Status: ",
         u"\r\n", u"Notification"},
        {"case matters", u"license status: Licensed\r\n", u"License Status: ", u"\r\n", u""},
        {"no terminator after the label though the text goes on",
         u"License Status: Licensed\nmore text", u"License Status: ", u"\r\n", u""},
        {"a lone CR is not the terminator", u"License Status: Licensed\rx\r\n", u"License Status: ",
         u"\r\n", u"Licensed\rx"},
        {"label missing", u"Name: x\r\n", u"License Status: ", u"\r\n", u""},
        {"empty text", u"", u"License Status: ", u"\r\n", u""},
        {"empty label", u"License Status: Licensed\r\n", u"", u"\r\n", u""},
        {"empty terminator", u"License Status: Licensed\r\n", u"License Status: ", u"", u""},
        {"other terminator", u"a=1;b=2;", u"b=", u";", u"2"},
        {"non-ASCII value kept as is", u"Operating System, \u00c9dition \u4e2d\r\n",
         u"Operating System, ", u"\r\n", u"\u00c9dition \u4e2d"},
    };
    for (const ExtractCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8(ExtractReportValue(c.text, c.label, c.terminator)), Utf8(c.expected));
    }
}

TEST(FindText, IsOneBasedExactAndStartsWhereAsked) {
    struct Case {
        const char* name;
        std::u16string_view text;
        std::u16string_view pattern;
        std::size_t start;
        std::size_t expected;
    };
    // The start counts from 1 too: from 2 in "abcabc" the search begins at index 1, finds index 3
    // and returns 4. For "abc" a start of 3 is the last usable position, and 4 gives 0.
    const Case cases[] = {
        {"found at the start", u"abcabc", u"abc", 1, 1},
        {"next occurrence from a later start", u"abcabc", u"abc", 2, 4},
        {"start at the match itself", u"abcabc", u"abc", 4, 4},
        {"start on the last unit", u"abc", u"c", 3, 3},
        {"start beyond the end", u"abc", u"c", 4, 0},
        {"start zero is no position", u"abc", u"a", 0, 0},
        {"case-sensitive", u"ABC", u"abc", 1, 0},
        {"empty pattern never matches", u"abc", u"", 1, 0},
        {"pattern longer than text", u"ab", u"abc", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindText(c.text, c.pattern, c.start), c.expected);
    }
}

TEST(LowerAscii, ChangesOnlyAsciiCapitals) {
    // The four signs at the end are the direct neighbours of A, Z, a and z in ASCII, so a range
    // test that is off by one at either end would alter one of them.
    EXPECT_EQ(LowerAscii(u"RETAIL Channel @[`{"), u"retail channel @[`{");
    // Capitals outside ASCII stay: the verdicts ignore the case of ASCII letters only.
    EXPECT_EQ(LowerAscii(u"\u00c9VAL \u0130 \uff32"), u"\u00c9val \u0130 \uff32");
    EXPECT_EQ(LowerAscii(u""), u"");
}

}  // namespace
}  // namespace activation
