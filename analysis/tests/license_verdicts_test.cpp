// Tests of the commentary written for whole reports, line for line.
#include "analysis/license_verdicts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_support.h"

namespace activation {
namespace {

using testing::ReadFixture;
using testing::ReportFromLines;
using testing::SplitLines;
using testing::Utf8;
using Lines = std::vector<std::string>;

// Checks the commentary as whole lists of lines, so a missing, extra or reordered line fails a
// test, empty lines included. Commentary collects what WriteLicenseVerdicts writes, and the tests
// compare it with fixture files or with tables of VerdictCase. The channel table holds reports
// without a status, while the status table puts its lines after ready-made channel heads.
// ReadsAsLicensed is also tested directly, and the last test uses a writer that throws to pin down
// what has been delivered by then.
Lines Commentary(const std::u16string& report) {
    Lines written;
    // Each line is copied into a string at once: the view may point into a temporary, such as the
    // result of Quoted, that is gone soon after the writer returns.
    WriteLicenseVerdicts(report, [&](std::u16string_view line) { written.push_back(Utf8(line)); });
    return written;
}

// The verdict constants sit in an unnamed namespace of their source file, so their texts are
// spelled out again here. A change of wording there must be repeated here.
const std::string kRetailLine =
    ">>> This when you buy a Full Packaged Product from a retail merchant or purchases Windows "
    "online from the Microsoft Store.";
const std::string kOemLine =
    ">>> Licensed is issued by the original equipment manufacturer (OEM) and are not-for-resale "
    "and may not be transferred to another computer.";
const std::string kVolumeLine =
    ">>> If you are a Home User, you may be running a pirated version of Windows!";
const std::string kEvalLine = ">>> Evaluation edition you can runs for only 90 days.";
const std::string kUnknownLine = ">>> No license key can be defined.";
const std::string kNotActivated =
    ">>> Windows is not activated properly. This copy of Windows is not genuine yet!";
const std::string kActivated = ">>> Windows is activated.";
const std::string kEvaluationWarning =
    ">>> You are using evaluation version of Windows. Please buy a genuine Windows license.";
const std::string kActivatorWarning =
    ">>> You are using volume version with expiration date. You may have used an illegal "
    "activator program!";
const std::string kGenuine = ">>> Congratulation! You are using a genuine Windows.";

TEST(WriteLicenseVerdicts, RealisticReportsGiveTheirExactCommentary) {
    // Each name stands for two fixture files, the report and its expected lines, so a new entry
    // needs both.
    const char* fixtures[] = {
        "retail_licensed",     "oem_licensed",        "volume_kms_licensed",
        "volume_mak_licensed", "eval_licensed",       "retail_notification",
        "retail_unlicensed",   "localized_no_labels", "volume_kms_no_renewal"};
    for (const char* name : fixtures) {
        SCOPED_TRACE(name);
        const std::u16string report =
            ReportFromLines(SplitLines(ReadFixture(std::string(name) + ".report")));
        EXPECT_EQ(Commentary(report), SplitLines(ReadFixture(std::string(name) + ".expected")));
    }
}

// One report and the complete list of lines it must produce; an empty list means that nothing at
// all is written. The name only labels a failure.
struct VerdictCase {
    const char* name;
    std::u16string report;
    Lines expected;
};

TEST(WriteLicenseVerdicts, ChannelSection) {
    // The table order decides, not the position in the text: "volume oem eval" gives the OEM line
    // because retail is tried first, then oem, and the search stops there. U+0130 is not folded,
    // so that value never contains "retail". The last report has the label but no CR LF, which
    // makes its value absent.
    const VerdictCase cases[] = {
        {"retail beats oem and volume",
         u"Operating System, RETAIL OEM VOLUME\r\n",
         {"You are using \"RETAIL OEM VOLUME\"", "", kRetailLine, ""}},
        {"oem beats volume and eval",
         u"Operating System, volume oem eval\r\n",
         {"You are using \"volume oem eval\"", "", kOemLine, ""}},
        {"volume beats eval",
         u"Operating System, EVAL Volume\r\n",
         {"You are using \"EVAL Volume\"", "", kVolumeLine, ""}},
        {"eval inside a longer word",
         u"Operating System, TIMEBASED_EVAL channel\r\n",
         {"You are using \"TIMEBASED_EVAL channel\"", "", kEvalLine, ""}},
        {"none of the four",
         u"Operating System, PREVIEW channel\r\n",
         {"You are using \"PREVIEW channel\"", "", kUnknownLine, ""}},
        {"non-ASCII capitals are not folded",
         u"Operating System, \u0130RETA\u0130L\r\n",
         {"You are using \"\xc4\xb0RETA\xc4\xb0L\"", "", kUnknownLine, ""}},
        {"empty channel writes nothing", u"Operating System, \r\nName: x\r\n", {}},
        {"no labels at all writes nothing", u"Name: Windows\r\nSomething: else\r\n", {}},
        {"empty report writes nothing", u"", {}},
        {"channel label without line end", u"Operating System, RETAIL", {}},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Commentary(c.report), c.expected);
    }
}

TEST(WriteLicenseVerdicts, StatusSection) {
    const std::u16string retail = u"Operating System, Retail\r\n";
    const std::u16string volume = u"Operating System, VOLUME_KMSCLIENT channel\r\n";
    const std::u16string eval = u"Operating System, TIMEBASED_EVAL channel\r\n";
    const std::u16string oem = u"Operating System, OEM_DM channel\r\n";
    // Each head is the full channel section for its report prefix, closing empty line included, so
    // a change to that section also fails the status rows built on it.
    const Lines retailHead = {"You are using \"Retail\"", "", kRetailLine, ""};
    const Lines volumeHead = {"You are using \"VOLUME_KMSCLIENT channel\"", "", kVolumeLine, ""};
    const Lines evalHead = {"You are using \"TIMEBASED_EVAL channel\"", "", kEvalLine, ""};
    const Lines oemHead = {"You are using \"OEM_DM channel\"", "", kOemLine, ""};
    // The head is taken by value, so appending to it leaves the shared head as it was for the next
    // row.
    auto with = [](Lines head, const Lines& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // Many rows differ from a neighbour in one point. For a volume channel with an expiration, the
    // activator line needs a renewal value that is not empty; a bare label does not give it. The
    // expiration is quoted in lower case, so "180 DAY(S)" comes out as "180 day(s)". Words inside
    // it, as in "1 EVAL VOLUME", do not set a channel. In the last row the channel stands last in
    // the report but is still written first.
    const VerdictCase cases[] = {
        {"retail licensed without expiration is genuine", retail + u"License Status: Licensed\r\n",
         with(retailHead, {"License status is \"Licensed\"", "", kActivated, "", kGenuine, ""})},
        {"retail licensed with expiration is not congratulated",
         retail + u"License Status: Licensed\r\nTimebased activation expiration: 5 Days\r\n",
         with(retailHead, {"License status is \"Licensed\"", "", kActivated, "",
                           "Activation expiration is \"5 days\"", "", ""})},
        {"volume with expiration and renewal warns of an activator",
         volume + u"License Status: Licensed\r\nVolume activation expiration: 180 DAY(S)\r\n"
                  u"    Renewal interval: 10080 minutes\r\n",
         with(volumeHead, {"License status is \"Licensed\"", "", kActivated, "",
                           "Activation expiration is \"180 day(s)\"", "", kActivatorWarning, ""})},
        {"volume with expiration and an empty renewal value does not warn",
         volume + u"License Status: Licensed\r\nVolume activation expiration: 180\r\n"
                  u"Renewal interval: \r\n",
         with(volumeHead, {"License status is \"Licensed\"", "", kActivated, "",
                           "Activation expiration is \"180\"", "", ""})},
        {"volume with expiration and no renewal label does not warn",
         volume + u"License Status: Licensed\r\nVolume activation expiration: 180\r\n",
         with(volumeHead, {"License status is \"Licensed\"", "", kActivated, "",
                           "Activation expiration is \"180\"", "", ""})},
        {"volume with renewal but no expiration does not warn",
         volume + u"License Status: Licensed\r\nRenewal interval: 10080 minutes\r\n",
         with(volumeHead, {"License status is \"Licensed\"", "", kActivated, ""})},
        {"eval with expiration gets the evaluation line",
         eval + u"License Status: Licensed\r\nTimebased activation expiration: 90 Days\r\n",
         with(evalHead, {"License status is \"Licensed\"", "", kActivated, "",
                         "Activation expiration is \"90 days\"", "", kEvaluationWarning, ""})},
        {"eval without expiration", eval + u"License Status: Licensed\r\n",
         with(evalHead, {"License status is \"Licensed\"", "", kActivated, ""})},
        {"oem with expiration gets no warning",
         oem + u"License Status: Licensed\r\nVolume activation expiration: 10\r\n"
               u"Renewal interval: 7\r\n",
         with(oemHead, {"License status is \"Licensed\"", "", kActivated, "",
                        "Activation expiration is \"10\"", "", ""})},
        {"no channel: no flag, so no eval, volume or genuine line",
         u"License Status: LICENSED\r\nVolume activation expiration: 1 EVAL VOLUME\r\n"
         u"Renewal interval: 7\r\n",
         {"License status is \"LICENSED\"", "", kActivated, "",
          "Activation expiration is \"1 eval volume\"", "", ""}},
        {"notification wins over licensed and skips the expiration",
         retail + u"License Status: Licensed (Notification)\r\nexpiration: 3\r\n",
         with(retailHead,
              {"License status is \"Licensed (Notification)\"", "", kNotActivated, ""})},
        {"neither word: status line and two empty lines",
         retail + u"License Status: Initial grace period\r\n",
         with(retailHead, {"License status is \"Initial grace period\"", "", ""})},
        {"unlicensed is not activated", retail + u"License Status: Unlicensed\r\n",
         with(retailHead, {"License status is \"Unlicensed\"", "", ""})},
        {"licensed as a word beside unlicensed still counts",
         retail + u"License Status: unlicensed -> licensed\r\n",
         with(retailHead,
              {"License status is \"unlicensed -> licensed\"", "", kActivated, "", kGenuine, ""})},
        {"empty status writes nothing", retail + u"License Status: \r\n", retailHead},
        {"labels found in any order and inside lines",
         u"  Timebased activation expiration: 9\r\n  License Status: Licensed\r\n" + eval,
         with(evalHead, {"License status is \"Licensed\"", "", kActivated, "",
                         "Activation expiration is \"9\"", "", kEvaluationWarning, ""})},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Commentary(c.report), c.expected);
    }
}

// The inputs are already lower-cased, as the function expects; it does no folding of its own, so a
// capitalised word would not be found.
TEST(ReadsAsLicensed, EveryOccurrenceButUnlicensed) {
    struct Case {
        const char* name;
        std::u16string_view lowered;
        bool expected;
    };
    // In "unlicensed, licensed" the match at 2 is skipped and the one at 12 follows a comma and a
    // blank, so the result is true. In "un licensed" the match at 3 follows "n" and a blank, which
    // is not the negation. In "relicensed_2licenseds" the first match, after "re", already settles
    // it.
    const Case cases[] = {
        {"alone", u"licensed", true},
        {"unlicensed", u"unlicensed", false},
        {"unlicensed inside other words", u"status unlicensed (expired)", false},
        {"unlicensed twice", u"unlicensed unlicensed", false},
        {"a later occurrence that is not unlicensed", u"unlicensed, licensed", true},
        {"inside any other word, as a substring", u"relicensed_2licenseds", true},
        {"un apart from it", u"un licensed", true},
        {"absent", u"notification", false},
        {"empty", u"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadsAsLicensed(c.lowered), c.expected);
    }
}

// What a line writer raises when its output fails.
struct WriteFailed {};

// The failure falls exactly between the sections: the channel section takes four lines, and the
// fifth is the status line.
TEST(WriteLicenseVerdicts, LinesWrittenBeforeAFailureStayWritten) {
    const std::u16string report = u"Operating System, RETAIL\r\nLicense Status: Licensed\r\n";
    Lines written;
    auto failOnFifth = [&](std::u16string_view line) {
        // Throws before storing, so the list keeps only the lines that were accepted.
        if (written.size() == 4) {
            throw WriteFailed();
        }
        written.push_back(Utf8(line));
    };
    // The writer's own exception type has to come out unchanged, which shows that the commentary
    // code neither swallows nor wraps it, even though WriteFailed is not derived from
    // std::exception.
    EXPECT_THROW(WriteLicenseVerdicts(report, failOnFifth), WriteFailed);
    // The list ends with the channel section's closing empty line: nothing is taken back and no
    // later line arrives.
    EXPECT_EQ(written, (Lines{"You are using \"RETAIL\"", "", kRetailLine, ""}));
}

}  // namespace
}  // namespace activation
