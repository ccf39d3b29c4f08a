// Entry point of activation-status.exe: binds the console run to the real
// licensing script, report file and standard handles.
#include <cstdlib>

#include "acquisition/report_file.h"
#include "acquisition/windows_api.h"
#include "app/console_io.h"
#include "app/console_run.h"
#include "app/handle_streams.h"

namespace activation {
namespace {

class WindowsRunServices final : public RunServices {
public:
    WindowsRunServices()
        : stdout_(::GetStdHandle(STD_OUTPUT_HANDLE)),
          stdin_(::GetStdHandle(STD_INPUT_HANDLE)),
          stderr_(::GetStdHandle(STD_ERROR_HANDLE)),
          rules_(OutputRulesFor(::GetStdHandle(STD_OUTPUT_HANDLE))),
          output_(stdout_, CodePageEncoder(rules_.codePage), rules_.mode) {}

    bool RemoveEarlierReport() override { return activation::RemoveEarlierReport(); }
    void LaunchLicenseScript() override { activation::LaunchLicenseScript(); }
    ReportText LoadReportText() override { return activation::LoadReportText(); }
    void ConsoleLine(std::u16string_view text) override { output_.ConsoleLine(text); }
    void WaitForEnter() override { activation::WaitForEnter(stdin_); }
    void FlushOutput() override { output_.Flush(); }

    void ReportFatalError(std::u16string_view text) noexcept override {
        try {
            std::string bytes = CodePageEncoder(::GetACP())(text);
            bytes += "\r\n";
            std::size_t written = 0;
            stderr_.Write(bytes, written);  // nowhere left to report a failure
        } catch (...) {
            constexpr std::string_view kFallback = "Fatal error\r\n";
            std::size_t written = 0;
            stderr_.Write(kFallback, written);
        }
    }

private:
    HandleByteSink stdout_;
    HandleByteSource stdin_;
    HandleByteSink stderr_;
    OutputRules rules_;
    ConsoleOutput output_;
};

}  // namespace
}  // namespace activation

// Every exception the program can meet is caught in RunConsole, so the
// run-time's verbose handler for uncaught ones, with its symbol demangler
// (a fifth of the exe), has nothing to do: this one takes its place.
namespace __gnu_cxx {
// NOLINTNEXTLINE(bugprone-reserved-identifier): replacing the run-time's own handler is the point
void __verbose_terminate_handler() {
    std::abort();
}
}  // namespace __gnu_cxx

int main() {
    activation::WindowsRunServices services;
    return activation::RunConsole(services);
}
