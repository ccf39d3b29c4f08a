// report-commentary.exe REPORT: writes what activation-status.exe writes for
// the report file REPORT, byte for byte, through the tool's own load, verdicts
// and console output, without starting the licensing script or waiting for
// Enter. The check of a real run holds the tool's output to it.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "acquisition/report_file.h"
#include "acquisition/windows_api.h"
#include "app/console_io.h"
#include "app/console_run.h"
#include "app/handle_streams.h"

namespace activation {
namespace {

// The tool's run services, with the report taken from a file that is given
// and nothing started, deleted or waited for.
class ReportFileServices final : public RunServices {
public:
    explicit ReportFileServices(std::u16string reportPath)
        : reportPath_(std::move(reportPath)),
          stdout_(::GetStdHandle(STD_OUTPUT_HANDLE)),
          stderr_(::GetStdHandle(STD_ERROR_HANDLE)),
          rules_(OutputRulesFor(::GetStdHandle(STD_OUTPUT_HANDLE))),
          output_(stdout_, CodePageEncoder(rules_.codePage), rules_.mode) {}

    bool RemoveEarlierReport() override { return true; }
    void LaunchLicenseScript() override {}
    ReportText LoadReportText() override { return LoadReportFile(reportPath_); }
    void ConsoleLine(std::u16string_view text) override { output_.ConsoleLine(text); }
    void WaitForEnter() override {}
    void FlushOutput() override { output_.Flush(); }

    void ReportFatalError(std::u16string_view text) noexcept override {
        WriteFatalLine(stderr_, text);
    }

private:
    std::u16string reportPath_;
    HandleByteSink stdout_;
    HandleByteSink stderr_;
    OutputRules rules_;
    ConsoleOutput output_;
};

}  // namespace
}  // namespace activation

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: report-commentary REPORT\n", stderr);
        return 2;
    }
    try {
        activation::ReportFileServices services(activation::FromWide(argv[1]));
        return activation::RunConsole(services);
    } catch (...) {
        std::fputs("report-commentary: its output could not be set up\n", stderr);
        return 1;
    }
}
