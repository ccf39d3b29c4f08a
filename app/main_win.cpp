// Entry point of activation-status.exe: binds the console run to the real
// licensing script, report file and standard handles.
#include <cstdlib>
#include <string_view>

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
        WriteFatalLine(stderr_, text);
    }

private:
    HandleByteSink stdout_;
    HandleByteSource stdin_;
    HandleByteSink stderr_;
    OutputRules rules_;
    ConsoleOutput output_;
};

// A library that the process loads by name once main runs (one that a
// system library loads on demand) comes from the system folder alone. This
// cannot reach what the loader maps before main: the exe's imports and theirs.
// That is why the exe imports only KERNEL32 and msvcrt, which Windows maps
// from the system folder whatever lies beside the exe. SetDefaultDllDirectories
// is looked up rather than imported: systems without it would refuse to start
// the exe. There, SetDllDirectoryW("") takes only the current folder out of
// the search; the exe's own folder is still searched first.
void RestrictLibrarySearch() noexcept {
    using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC found =
        kernel != nullptr ? ::GetProcAddress(kernel, "SetDefaultDllDirectories") : nullptr;
    if (found != nullptr) {
        // Through a pointer to a function of no arguments, the one cast from
        // FARPROC that the compiler does not warn about.
        const auto setDefault =
            reinterpret_cast<SetDefaultDllDirectoriesCall>(reinterpret_cast<void (*)()>(found));
        if (setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
            return;
        }
    }
    ::SetDllDirectoryW(L"");
}

void WriteToStandardError(std::string_view bytes) noexcept {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()),
                &written, nullptr);
}

}  // namespace
}  // namespace activation

// Every exception the program can meet is caught in BuildAndRunConsole,
// which builds the run's services inside its guard and runs the tool in
// RunConsole's, so the run-time's verbose handler for uncaught ones, with its
// symbol demangler (a large part of the exe), has nothing to do: this one takes
// its place.
namespace __gnu_cxx {
// NOLINTNEXTLINE(bugprone-reserved-identifier): replacing the run-time's own handler is the point
void __verbose_terminate_handler() {
    std::abort();
}
}  // namespace __gnu_cxx

int main() {
    // Before anything that can load a library.
    activation::RestrictLibrarySearch();
    return activation::BuildAndRunConsole<activation::WindowsRunServices>(
        activation::WriteToStandardError);
}
