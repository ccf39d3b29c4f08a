// The tool's one pass from launch to exit, with its error lines and exit
// statuses, over the system services it is given.
#pragma once

#include <exception>
#include <string_view>

#include "acquisition/exception.h"
#include "analysis/report_text.h"

namespace activation {

// Memory ran out; the console run turns std::bad_alloc into this so that the
// user sees one plain line instead of a crash report.
class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception(u"EOutOfMemory", u"Out of memory") {}
};

// What the run needs from the system. The Windows build binds these to the
// real script, files and standard handles; tests bind them to fakes.
class RunServices {
public:
    virtual ~RunServices() = default;
    // Deletes the report an earlier run left; false when one is there and
    // could not be deleted.
    virtual bool RemoveEarlierReport() = 0;
    // Starts the licensing script and waits the fixed time it is given.
    virtual void LaunchLicenseScript() = 0;
    // Loads the report; throws ReportLoadError when it cannot.
    virtual ReportText LoadReportText() = 0;
    // Writes one line to standard output; throws EInOutError when that fails.
    virtual void ConsoleLine(std::u16string_view text) = 0;
    // Waits for Enter on standard input; throws EInOutError on a read failure.
    virtual void WaitForEnter() = 0;
    // Writes out output still buffered (before each wait for Enter, and at
    // exit); throws EInOutError on failure.
    virtual void FlushOutput() = 0;
    // Reports an error that ends the program abnormally, on standard error.
    // Must not throw.
    virtual void ReportFatalError(std::u16string_view text) noexcept = 0;
};

// The load failure line.
inline constexpr std::u16string_view kLoadErrorLine = u"Error: Getting data..";
// The line that closes a run whose report was loaded.
inline constexpr std::u16string_view kFinishedLine = u"finished";

// Runs the tool once and returns its exit status. Removes the earlier report,
// launches the script, loads the report and writes the commentary, "finished"
// and waits for Enter; a load failure writes "Error: Getting data.." and waits
// instead. All output is written out before the wait begins. An error of the tool's family (or
// exhausted memory) that escapes becomes one line "ClassName: message", without a wait, status 0.
// Status 1, with a report on standard error, when that line cannot be written, when anything else
// escapes, or when buffered output cannot be written at exit.
int RunConsole(RunServices& services) noexcept;

// Writes bytes to standard error as they are, for what has nothing else left
// to report through. Must neither throw nor allocate.
using FatalWriter = void (*)(std::string_view bytes) noexcept;

// Writes "Fatal error: ", `what` and CR LF through `writeFatal`.
void ReportBuildFailure(FatalWriter writeFatal, const char* what) noexcept;

// Builds the run's services (`Services`' default constructor binds them to
// the system) and runs the tool with them: RunConsole's status. Building them
// can fail too (the output buffer's memory); that ends the program as an
// error that escapes RunConsole's guard does: status 1, and one line on
// standard error through `writeFatal`, "Fatal error: " and what was thrown
// (std::exception's what(), or "unknown exception").
template <typename Services>
int BuildAndRunConsole(FatalWriter writeFatal) noexcept {
    try {
        Services services;
        return RunConsole(services);
    } catch (const std::exception& error) {
        ReportBuildFailure(writeFatal, error.what());
    } catch (...) {
        ReportBuildFailure(writeFatal, "unknown exception");
    }
    return 1;
}

}  // namespace activation
