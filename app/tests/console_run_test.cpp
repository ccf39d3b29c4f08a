// Tests of the console run: the order of its steps, its error lines and its
// exit statuses.
#include "app/console_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/report_load_error.h"
#include "app/console_io.h"
#include "testing/test_support.h"

namespace activation {
namespace {

using testing::Utf8;
using Events = std::vector<std::string>;

// Records what the run does, as "step" or "line:text" events; each step can
// be told to throw.
class FakeServices final : public RunServices {
public:
    // The steps share this one list, so comparing it checks their order as well as their content,
    // and a step that was skipped shows up as a missing entry.
    Events events;
    bool earlierReportRemovable = true;
    // This default report yields exactly the lines in `kRetailCommentary`; changing one means
    // changing the other.
    ReportText report = u"Operating System, RETAIL\r\nLicense Status: Licensed\r\n";
    // Empty hooks are skipped. A hook makes its step fail by throwing, and the exception then
    // travels into RunConsole as one from the real service would.
    std::function<void()> onLoad;
    std::function<void()> onWait;
    std::function<void()> onFlush;
    std::function<void(std::u16string_view)> onLine;

    bool RemoveEarlierReport() override {
        events.push_back("remove");
        return earlierReportRemovable;
    }
    void LaunchLicenseScript() override { events.push_back("launch"); }
    ReportText LoadReportText() override {
        // The event is recorded before the hook runs, so a load that throws still appears in the
        // list. The wait and the flush keep the same order.
        events.push_back("load");
        if (onLoad)
            onLoad();
        return report;
    }
    void ConsoleLine(std::u16string_view text) override {
        // Here the hook comes first, unlike in the other steps: a line whose write fails was never
        // output and must leave no event.
        if (onLine)
            onLine(text);
        events.push_back("line:" + Utf8(text));
    }
    void WaitForEnter() override {
        events.push_back("wait");
        if (onWait)
            onWait();
    }
    void FlushOutput() override {
        events.push_back("flush");
        if (onFlush)
            onFlush();
    }
    void ReportFatalError(std::u16string_view text) noexcept override {
        events.push_back("stderr:" + Utf8(text));
    }
};

const std::string kRetailVerdict =
    "line:>>> This when you buy a Full Packaged Product from a retail merchant or purchases "
    "Windows online from the Microsoft Store.";

// Blank lines are events too, as "line:" with nothing after it. The failure cases below reuse this
// list wherever the commentary is written in full before something goes wrong.
const Events kRetailCommentary = {"line:You are using \"RETAIL\"",
                                  "line:",
                                  kRetailVerdict,
                                  "line:",
                                  "line:License status is \"Licensed\"",
                                  "line:",
                                  "line:>>> Windows is activated.",
                                  "line:",
                                  "line:>>> Congratulation! You are using a genuine Windows.",
                                  "line:"};

// `head` is taken by value, so the shared constants passed in stay unchanged and calls can be
// nested.
Events Concat(Events head, const Events& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

TEST(RunConsole, NormalRunWritesCommentaryFinishedAndWaits) {
    FakeServices services;
    EXPECT_EQ(RunConsole(services), 0);
    // The first flush comes before the wait, so that the user sees everything before being asked
    // for Enter. The second is RunConsole's own, made on the way out even when nothing is left to
    // write.
    EXPECT_EQ(services.events, Concat(Concat({"remove", "launch", "load"}, kRetailCommentary),
                                      {"line:finished", "flush", "wait", "flush"}));
}

TEST(RunConsole, ReportWithoutLabelsGivesOnlyFinished) {
    FakeServices services;
    // The report loads but holds none of the labels the commentary looks for. That is not a load
    // failure, so "finished" appears and not the error line.
    services.report = u"Beschreibung: Windows(R)-Betriebssystem\r\n";
    EXPECT_EQ(RunConsole(services), 0);
    EXPECT_EQ(services.events,
              (Events{"remove", "launch", "load", "line:finished", "flush", "wait", "flush"}));
}

TEST(RunConsole, ErrorPaths) {
    struct Case {
        const char* name;
        // Sets up a fresh FakeServices for its case, so no events or hooks carry over from one
        // case to the next.
        std::function<void(FakeServices&)> arrange;
        Events expected;
        int status;
    };
    // Status 0 covers errors that could still be told on standard output, and those lists end with
    // a flush. Status 1 goes with a "stderr:" event at the end. Except for load failures, an error
    // ends the run without a new wait.
    const Case cases[] = {
        {"report cannot be loaded",
         [](FakeServices& s) { s.onLoad = [] { throw ReportLoadError(u"missing"); }; },
         {"remove", "launch", "load", "line:Error: Getting data..", "flush", "wait", "flush"},
         0},
        {"earlier report cannot be removed: it is not loaded",
         [](FakeServices& s) { s.earlierReportRemovable = false; },
         {"remove", "launch", "line:Error: Getting data..", "flush", "wait", "flush"},
         0},
        {"read failure at the final wait",
         [](FakeServices& s) { s.onWait = [] { throw EInOutError(u"I/O error 6"); }; },
         Concat(Concat({"remove", "launch", "load"}, kRetailCommentary),
                {"line:finished", "flush", "wait", "line:EInOutError: I/O error 6", "flush"}),
         0},
        {"read failure on the load-error path",
         [](FakeServices& s) {
             s.onLoad = [] { throw ReportLoadError(u"missing"); };
             // This is thrown while the load error is being handled, so it leaves RunOnce and is
             // caught by RunConsole's inner guard. The user gets both lines, and the wait is not
             // tried again.
             s.onWait = [] { throw EInOutError(u"I/O error 6"); };
         },
         {"remove", "launch", "load", "line:Error: Getting data..", "flush", "wait",
          "line:EInOutError: I/O error 6", "flush"},
         0},
        {"memory exhausted while joining the report",
         [](FakeServices& s) { s.onLoad = [] { throw std::bad_alloc(); }; },
         {"remove", "launch", "load", "line:EOutOfMemory: Out of memory", "flush"},
         0},
        {"a 32-bit string too long for the address space while joining",
         [](FakeServices& s) { s.onLoad = [] { throw std::length_error("basic_string"); }; },
         {"remove", "launch", "load", "line:EOutOfMemory: Out of memory", "flush"},
         0},
        {"output that cannot be written out before the wait: no wait",
         [](FakeServices& s) {
             // The counter lives in the closure, so only the first flush, the one before the wait,
             // fails. The error skips the wait, its line is written, and the second flush
             // succeeds, which keeps the status at 0.
             s.onFlush = [n = 0]() mutable {
                 if (++n == 1)
                     throw EInOutError(u"I/O error 232");
             };
         },
         Concat(Concat({"remove", "launch", "load"}, kRetailCommentary),
                {"line:finished", "flush", "line:EInOutError: I/O error 232", "flush"}),
         0},
        {"write failure mid-commentary, then the error line",
         [](FakeServices& s) {
             // Calls 1 and 2 write the heading and a blank line, and call 3, the verdict, fails
             // and leaves no event. Call 4 is the error line itself, which gets through.
             s.onLine = [n = 0](std::u16string_view) mutable {
                 if (++n == 3)
                     throw EInOutError(u"Disk full");
             };
         },
         {"remove", "launch", "load", "line:You are using \"RETAIL\"",
          "line:", "line:EInOutError: Disk full", "flush"},
         0},
        {"the error line's own write fails",
         [](FakeServices& s) {
             // The first commentary line fails, and so does the line meant to report it. That
             // second exception leaves the inner handler for the outer guard, which goes to
             // standard error and returns 1 without reaching the flush.
             s.onLine = [](std::u16string_view) { throw EInOutError(u"Disk full"); };
         },
         {"remove", "launch", "load", "stderr:Fatal error: EInOutError: Disk full"},
         1},
        {"buffered output lost at exit",
         [](FakeServices& s) {
             s.onWait = [] { throw EInOutError(u"I/O error 6"); };
             // Flush 1, before the wait, succeeds. The failed wait is reported as a line, then
             // flush 2 throws outside the inner guard, so the status becomes 1 although the
             // earlier error had been told.
             s.onFlush = [n = 0]() mutable {
                 if (++n == 2)
                     throw EInOutError(u"I/O error 232");
             };
         },
         Concat(Concat({"remove", "launch", "load"}, kRetailCommentary),
                {"line:finished", "flush", "wait", "line:EInOutError: I/O error 6", "flush",
                 "stderr:Fatal error: EInOutError: I/O error 232"}),
         1},
        {"an error outside the family",
         [](FakeServices& s) { s.onLoad = [] { throw std::logic_error("broken"); }; },
         {"remove", "launch", "load", "stderr:Fatal error: broken"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServices services;
        // Hooks with counters are created here, so their counts start at zero for this run.
        c.arrange(services);
        EXPECT_EQ(RunConsole(services), c.status);
        EXPECT_EQ(services.events, c.expected);
    }
}

// What reaches standard error when there are no services to report through.
std::string g_fatal;
// FatalWriter is a plain function pointer and cannot carry state, hence the global. The text is
// appended because ReportBuildFailure calls the writer three times: for the prefix, the reason and
// the line end.
void WriteFatal(std::string_view bytes) noexcept {
    g_fatal += bytes;
}

// Services whose building runs out of memory, as the output buffer's can.
class UnbuildableServices final : public RunServices {
public:
    // Throws before RunConsole can be entered, so only the guard in BuildAndRunConsole can catch
    // it. The overrides below are never called and exist to make the class concrete.
    UnbuildableServices() { throw std::bad_alloc(); }
    bool RemoveEarlierReport() override { return true; }
    void LaunchLicenseScript() override {}
    ReportText LoadReportText() override { return {}; }
    void ConsoleLine(std::u16string_view) override {}
    void WaitForEnter() override {}
    void FlushOutput() override {}
    void ReportFatalError(std::u16string_view) noexcept override {}
};

// The services are built inside a guard too: nothing the program can meet
// escapes to the run-time's handler.
TEST(BuildAndRunConsole, ServicesThatCannotBeBuiltEndTheProgramWithStatus1) {
    g_fatal.clear();
    EXPECT_EQ(BuildAndRunConsole<UnbuildableServices>(WriteFatal), 1);
    EXPECT_EQ(g_fatal, "Fatal error: std::bad_alloc\r\n");

    // The counterpart: services that can be built run normally, their status is passed on, and the
    // fatal writer stays unused. The list must be emptied first, or the text of the failed build
    // would still be there.
    g_fatal.clear();
    EXPECT_EQ(BuildAndRunConsole<FakeServices>(WriteFatal), 0);
    EXPECT_EQ(g_fatal, "");
}

}  // namespace
}  // namespace activation
