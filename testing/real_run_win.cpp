// real-run.exe: the process-level half of the check of a real run
// (real_run_check.py), the same program on Windows and under Wine. It runs
// the tool as a user would, finds the command interpreter that the tool
// started, holds the tool through that interpreter's run when asked, waits
// until the report is free, and says what it saw, one `key=value` line each
// (UTF-8) on standard output.
//
//   real-run run EXE OUTPUT ERRORS REPORT_COPY LIMIT FREE_LIMIT [--hold] [--no-enter]
//       Says tmp= and temp= (each only when set) and folder= (GetTempPathW),
//       as the tool gets them. Removes the earlier report, runs EXE with Enter on its standard
//       input (none, and the input kept open, with --no-enter), its standard output in OUTPUT and
//       its standard error in ERRORS; ends it once LIMIT seconds have passed. Then waits, at most
//       FREE_LIMIT seconds, until its interpreter has ended and nothing holds the report, and
//       copies the report to REPORT_COPY.
//       --hold: once the interpreter has run HOLD_AFTER and still runs, every
//       thread of the tool is suspended until the interpreter has ended and
//       nothing holds the report; the tool then wakes as on a faster machine.
//
// Exit status 0 once it has said what it saw, 1 when it could not run the
// tool, 2 on a usage error; the tool's own status is in `status=`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/windows_api.h"
#include "testing/threads_win.h"

namespace {

using activation::UniqueHandle;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr std::wstring_view kReportName = L"_activation.txt";
constexpr DWORD kPollMs = 20;
// The tool pauses 3 s after it starts the interpreter; half of that is the
// margin in which a hold must take effect.
constexpr auto kHoldAfter = std::chrono::milliseconds(1500);
// How long a tool that was ended may take to go.
constexpr DWORD kEndMs = 10000;

std::string Utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                              size, nullptr, nullptr);
    }
    return bytes;
}

// One `key=value` line on standard output, written at once so that a reader
// has every line said before anything goes wrong.
void Say(std::string_view key, std::wstring_view value) {
    const std::string line = std::string(key) + "=" + Utf8(value) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::wstring Decimal(double value) {
    wchar_t text[32];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"%.2f", value);
    return text;
}

void Fail(const char* what, DWORD error) {
    std::fprintf(stderr, "real-run: %s failed (error %lu)\n", what, error);
}

std::optional<std::wstring> Variable(const wchar_t* name) {
    std::wstring value(32767, L'\0');
    const DWORD length =
        ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
    }
    value.resize(length < value.size() ? length : 0);
    return value;
}

// The folder that GetTempPathW names, as the tool finds it; empty when it
// names none.
std::wstring TempFolder() {
    std::wstring folder(MAX_PATH + 1, L'\0');
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    folder.resize(length < folder.size() ? length : 0);
    return folder;
}

// Says TMP and TEMP (each only when set) as the tool will get them: the
// tool's command writes its report into TEMP's folder, the tool reads it
// from the one that GetTempPathW names, TMP's first.
void SayTemp() {
    for (const auto& [key, name] : {std::pair{"tmp", L"TMP"}, std::pair{"temp", L"TEMP"}}) {
        if (const auto value = Variable(name)) {
            Say(key, *value);
        }
    }
}

// Removes the report that an earlier run left, so that a report found after
// this run is this run's: "removed", "absent", or "kept" with the error.
std::wstring RemoveEarlierReport(const std::wstring& report) {
    if (::DeleteFileW(report.c_str())) {
        return L"removed";
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return L"absent";
    }
    return L"kept " + std::to_wstring(error);
}

// Whether nothing holds the report open: the interpreter's redirection
// shares it with no one who asks for it unshared. A report that is not there
// (or that a file cannot be opened at) is held by nobody either.
bool ReportFree(const std::wstring& report) {
    const UniqueHandle file(::CreateFileW(report.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    return file || ::GetLastError() != ERROR_SHARING_VIOLATION;
}

bool Ended(const UniqueHandle& process) {
    return ::WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0;
}

ULONGLONG CreationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32U) | created.dwLowDateTime;
}

// The command interpreter that the tool started.
struct Interpreter {
    UniqueHandle process;
    DWORD id = 0;
    std::wstring image;
    Clock::time_point seen;
    std::optional<Clock::time_point> ended;
};

// The cmd.exe whose parent is `tool`, created after it (an ID can be reused),
// if the system lists one.
std::optional<Interpreter> FindInterpreter(DWORD tool, ULONGLONG toolCreated) {
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return std::nullopt;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
         more = ::Process32NextW(snapshot.Get(), &entry)) {
        if (entry.th32ParentProcessID != tool || ::lstrcmpiW(entry.szExeFile, L"cmd.exe") != 0) {
            continue;
        }
        Interpreter found;
        found.process.Reset(
            ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_SUSPEND_RESUME,
                          FALSE, entry.th32ProcessID));
        if (!found.process || CreationTime(found.process.Get()) < toolCreated) {
            continue;
        }
        found.id = entry.th32ProcessID;
        found.seen = Clock::now();
        std::wstring image(MAX_PATH * 4, L'\0');
        auto length = static_cast<DWORD>(image.size());
        if (::QueryFullProcessImageNameW(found.process.Get(), 0, image.data(), &length)) {
            image.resize(length);
            found.image = image;
        } else {
            found.image = entry.szExeFile;
        }
        return found;
    }
    return std::nullopt;
}

// The IDs of process `process`'s threads that the system lists.
std::vector<DWORD> ThreadsOf(DWORD process) {
    std::vector<DWORD> threads;
    activation::testing::ListThreads(process, threads);
    return threads;
}

// Every thread of a process, each suspended once while this is held.
class SuspendedThreads {
public:
    // Suspends every thread of `process`, also those that start meanwhile:
    // it looks again until a look finds no thread it has not suspended.
    explicit SuspendedThreads(DWORD process) {
        for (bool more = true; more;) {
            more = false;
            for (const DWORD id : ThreadsOf(process)) {
                if (Has(id)) {
                    continue;
                }
                UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, id));
                if (thread && ::SuspendThread(thread.Get()) != static_cast<DWORD>(-1)) {
                    ids_.push_back(id);
                    threads_.push_back(std::move(thread));
                    more = true;
                }
            }
        }
    }
    SuspendedThreads(const SuspendedThreads&) = delete;
    SuspendedThreads& operator=(const SuspendedThreads&) = delete;
    ~SuspendedThreads() {
        for (const UniqueHandle& thread : threads_) {
            ::ResumeThread(thread.Get());
        }
    }

    bool Any() const { return !threads_.empty(); }

private:
    bool Has(DWORD id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

    std::vector<DWORD> ids_;
    std::vector<UniqueHandle> threads_;
};

// Whether process `process` runs: the system starts a new process with its
// thread suspended, and the process that made it lets it go. A tool held
// before it has done so would hold its interpreter too, for ever.
bool LetGo(DWORD process) {
    bool anyThread = false;
    for (const DWORD id : ThreadsOf(process)) {
        const UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, id));
        if (!thread) {
            continue;
        }
        const DWORD before = ::SuspendThread(thread.Get());
        if (before == static_cast<DWORD>(-1)) {
            continue;
        }
        ::ResumeThread(thread.Get());
        if (before > 0) {
            return false;
        }
        anyThread = true;
    }
    return anyThread;
}

struct RunArguments {
    std::wstring exe;
    std::wstring output;
    std::wstring errors;
    std::wstring reportCopy;
    DWORD limitMs = 0;
    DWORD freeLimitMs = 0;
    bool hold = false;
    bool enter = true;
};

UniqueHandle InheritableFile(const std::wstring& path) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

int Run(const RunArguments& arguments) {
    const std::wstring folder = TempFolder();
    if (folder.empty()) {
        Fail("GetTempPathW", ::GetLastError());
        return 1;
    }
    SayTemp();
    Say("folder", folder);
    const std::wstring report = folder + std::wstring(kReportName);
    Say("earlier_report", RemoveEarlierReport(report));

    const UniqueHandle output = InheritableFile(arguments.output);
    if (!output) {
        Fail("opening the output file", ::GetLastError());
        return 1;
    }
    const UniqueHandle errors = InheritableFile(arguments.errors);
    if (!errors) {
        Fail("opening the error file", ::GetLastError());
        return 1;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        Fail("CreatePipe", ::GetLastError());
        return 1;
    }
    UniqueHandle input(readEnd);
    UniqueHandle enter(writeEnd);
    // The tool gets only its three handles: not the input's other end, nor
    // this program's own standard handles, whose reader waits for their end.
    ::SetHandleInformation(enter.Get(), HANDLE_FLAG_INHERIT, 0);
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        ::SetHandleInformation(::GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.Get();
    startup.hStdOutput = output.Get();
    startup.hStdError = errors.Get();
    std::wstring commandLine = L"\"" + arguments.exe + L"\"";
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(arguments.exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                          nullptr, nullptr, &startup, &started)) {
        Fail("starting the tool", ::GetLastError());
        return 1;
    }
    const UniqueHandle tool(started.hProcess);
    const UniqueHandle toolThread(started.hThread);
    const ULONGLONG toolCreated = CreationTime(tool.Get());
    input.Reset(nullptr);
    if (arguments.enter) {
        DWORD written = 0;
        ::WriteFile(enter.Get(), "\r\n", 2, &written, nullptr);
        enter.Reset(nullptr);
    }

    const auto begun = Clock::now();
    const auto deadline = begun + std::chrono::milliseconds(arguments.limitMs);
    std::optional<Interpreter> interpreter;
    std::optional<Seconds> held;
    bool timedOut = false;
    const auto noteEnd = [&] {
        if (interpreter && !interpreter->ended && Ended(interpreter->process)) {
            interpreter->ended = Clock::now();
        }
    };
    while (::WaitForSingleObject(tool.Get(), kPollMs) != WAIT_OBJECT_0) {
        if (Clock::now() >= deadline) {
            timedOut = true;
            ::TerminateProcess(tool.Get(), 1);
            ::WaitForSingleObject(tool.Get(), kEndMs);
            break;
        }
        if (!interpreter) {
            interpreter = FindInterpreter(started.dwProcessId, toolCreated);
            continue;
        }
        noteEnd();
        if (!arguments.hold || held || interpreter->ended ||
            Clock::now() - interpreter->seen < kHoldAfter) {
            continue;
        }
        const SuspendedThreads suspended(started.dwProcessId);
        if (!suspended.Any() || !LetGo(interpreter->id)) {
            continue;  // the tool has not let its interpreter run yet: later
        }
        const auto holding = Clock::now();
        while (Clock::now() < deadline) {
            noteEnd();
            if (interpreter->ended && ReportFree(report)) {
                break;
            }
            ::Sleep(kPollMs);
        }
        held = Clock::now() - holding;
    }
    DWORD status = 0;
    ::GetExitCodeProcess(tool.Get(), &status);

    // Whatever the tool did, its interpreter and the report are let be
    // before the report is copied and before another run starts.
    const auto toolEnded = Clock::now();
    std::optional<Seconds> settled;
    for (;;) {
        noteEnd();
        if ((!interpreter || interpreter->ended) && ReportFree(report)) {
            settled = Clock::now() - toolEnded;
            break;
        }
        if (Clock::now() - toolEnded >= std::chrono::milliseconds(arguments.freeLimitMs)) {
            break;
        }
        ::Sleep(kPollMs);
    }

    Say("status", std::to_wstring(status));
    Say("timed_out", timedOut ? L"1" : L"0");
    if (interpreter) {
        Say("interpreter", interpreter->image);
        if (interpreter->ended) {
            Say("script_seconds",
                Decimal(Seconds(*interpreter->ended - interpreter->seen).count()));
        }
    }
    if (held) {
        Say("held_seconds", Decimal(held->count()));
    }
    if (settled) {
        Say("settled_seconds", Decimal(settled->count()));
    }
    if (::CopyFileW(report.c_str(), arguments.reportCopy.c_str(), FALSE)) {
        Say("report", L"copied");
    } else {
        const DWORD error = ::GetLastError();
        Say("report", error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                          ? std::wstring(L"absent")
                          : L"unreadable " + std::to_wstring(error));
    }
    return 0;
}

bool Milliseconds(const wchar_t* text, DWORD& value) {
    wchar_t* end = nullptr;
    const unsigned long seconds = std::wcstoul(text, &end, 10);
    if (end == text || *end != L'\0' || seconds > 3600) {
        return false;
    }
    value = static_cast<DWORD>(seconds * 1000);
    return true;
}

int Usage() {
    std::fputs(
        "usage: real-run run EXE OUTPUT ERRORS REPORT_COPY LIMIT FREE_LIMIT [--hold] "
        "[--no-enter]\n",
        stderr);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::vector<std::wstring_view> words(argv + 1, argv + argc);
    if (words.size() < 7 || words[0] != L"run") {
        return Usage();
    }
    RunArguments arguments;
    arguments.exe = words[1];
    arguments.output = words[2];
    arguments.errors = words[3];
    arguments.reportCopy = words[4];
    if (!Milliseconds(argv[6], arguments.limitMs) ||
        !Milliseconds(argv[7], arguments.freeLimitMs)) {
        return Usage();
    }
    for (std::size_t at = 7; at < words.size(); ++at) {
        if (words[at] == L"--hold") {
            arguments.hold = true;
        } else if (words[at] == L"--no-enter") {
            arguments.enter = false;
        } else {
            return Usage();
        }
    }
    return Run(arguments);
}
