// The console run: launch, load, commentary, "finished", wait for Enter, and
// the guards around them.
#include "app/console_run.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "acquisition/report_load_error.h"
#include "analysis/license_verdicts.h"

namespace activation {
namespace {

void RunOnce(RunServices& services) {
    // A report left by an earlier run must never pass for this run's: it goes
    // before the script starts, and if it cannot go, nothing is loaded.
    const bool earlierReportGone = services.RemoveEarlierReport();
    services.LaunchLicenseScript();
    ReportText report;
    try {
        if (!earlierReportGone) {
            throw ReportLoadError(u"A report of an earlier run could not be removed");
        }
        report = services.LoadReportText();
    } catch (const ReportLoadError&) {
        services.ConsoleLine(kLoadErrorLine);
        // Whoever reads the output sees all of it before being asked for Enter,
        // and a run closed at the wait loses nothing.
        services.FlushOutput();
        services.WaitForEnter();
        return;
    }
    WriteLicenseVerdicts(report, [&](std::u16string_view line) { services.ConsoleLine(line); });
    services.ConsoleLine(kFinishedLine);
    services.FlushOutput();
    services.WaitForEnter();
}

std::u16string ErrorLine(const Exception& error) {
    return error.ClassName() + u": " + error.Message();
}

// Building the report's text can itself run out of memory; the plain prefix
// is still worth saying then.
void ReportFatal(RunServices& services, std::u16string_view detail) noexcept {
    try {
        services.ReportFatalError(u"Fatal error: " + std::u16string(detail));
    } catch (...) {
        services.ReportFatalError(u"Fatal error");
    }
}

void ReportFatal(RunServices& services, const char* what) noexcept {
    try {
        std::u16string detail;
        for (; *what != '\0'; ++what) {
            detail.push_back(static_cast<unsigned char>(*what));
        }
        ReportFatal(services, detail);
    } catch (...) {
        services.ReportFatalError(u"Fatal error");
    }
}

}  // namespace

int RunConsole(RunServices& services) noexcept {
    try {
        try {
            RunOnce(services);
        } catch (const Exception& error) {
            services.ConsoleLine(ErrorLine(error));
        } catch (const std::bad_alloc&) {
            services.ConsoleLine(ErrorLine(EOutOfMemory()));
        } catch (const std::length_error&) {
            // A 32-bit build's containers refuse sizes beyond the address
            // space before asking for memory: the same exhaustion, told alike.
            services.ConsoleLine(ErrorLine(EOutOfMemory()));
        }
        // Output that never reached its destination must not pass for success.
        services.FlushOutput();
        return 0;
    } catch (const Exception& error) {
        try {
            ReportFatal(services, ErrorLine(error));
        } catch (...) {
            ReportFatal(services, error.ClassName());
        }
    } catch (const std::exception& error) {
        ReportFatal(services, error.what());
    } catch (...) {
        ReportFatal(services, "unknown exception");
    }
    return 1;
}

void ReportBuildFailure(FatalWriter writeFatal, const char* what) noexcept {
    writeFatal("Fatal error: ");
    writeFatal(what);
    writeFatal("\r\n");
}

}  // namespace activation
