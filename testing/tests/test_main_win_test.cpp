// Tests of the Windows test programs' own main: the check that their threads
// have started, and the end of a program that crashes (this program runs
// itself with a test that crashes).
#include "testing/thread_start_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "acquisition/windows_api.h"

namespace activation::testing {
namespace {

using std::chrono::milliseconds;

// Runs until the event it is given is set.
DWORD WINAPI WaitForEvent(LPVOID event) {
    return ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
}

// A thread made suspended: it exists but has not run the program's callbacks.
UniqueHandle SuspendedThread(HANDLE go) {
    return UniqueHandle(::CreateThread(nullptr, 0, WaitForEvent, go, CREATE_SUSPENDED, nullptr));
}

// Lets a thread made by a test run to its end.
void Finish(const UniqueHandle& thread, HANDLE go) {
    ::ResumeThread(thread.Get());
    ::SetEvent(go);
    EXPECT_EQ(::WaitForSingleObject(thread.Get(), 60000), WAIT_OBJECT_0);
}

// The watch runs only under Wine, where a program that ends while a thread it
// started is still in its start-up can die: its tests too.
constexpr const char* kOnlyUnderWine = "the thread watch runs only under Wine";

TEST(ThreadStartWatch, WaitsOnlyForThreadsTheProgramStartedThatHaveNotRun) {
    if (!UnderWine()) {
        GTEST_SKIP() << kOnlyUnderWine;
    }
    struct Case {
        const char* name;
        bool made_before_the_watch;
        bool started;
    };
    const Case cases[] = {
        {"a thread that has not started", false, false},
        {"a thread that existed before the watch and has not started", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(go);
        UniqueHandle thread;
        if (c.made_before_the_watch) {
            thread = SuspendedThread(go.Get());
        }
        const ThreadStartWatch watch;
        if (!c.made_before_the_watch) {
            ASSERT_TRUE(watch.AllStarted(milliseconds(60000))) << "before the case's thread";
            thread = SuspendedThread(go.Get());
        }
        ASSERT_TRUE(thread);
        // A thread that counts as started is seen at once; one that does not,
        // within the limit, never.
        EXPECT_EQ(watch.AllStarted(milliseconds(c.started ? 60000 : 200)), c.started);
        Finish(thread, go.Get());
        EXPECT_TRUE(watch.AllStarted(milliseconds(60000))) << "after it has ended";
    }
}

TEST(ThreadStartWatch, WaitsForAThreadUntilItRuns) {
    if (!UnderWine()) {
        GTEST_SKIP() << kOnlyUnderWine;
    }
    const ThreadStartWatch watch;
    const UniqueHandle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(go);
    const UniqueHandle thread = SuspendedThread(go.Get());
    ASSERT_TRUE(thread);
    EXPECT_FALSE(watch.AllStarted(milliseconds(200))) << "a thread that has not started";

    ASSERT_EQ(::ResumeThread(thread.Get()), 1U);
    EXPECT_TRUE(watch.AllStarted(milliseconds(60000))) << "the same thread, resumed";
    ASSERT_TRUE(::SetEvent(go.Get()));
    ASSERT_EQ(::WaitForSingleObject(thread.Get(), 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(watch.AllStarted(milliseconds(60000))) << "after it has ended";
}

DWORD WINAPI WriteThroughNull(LPVOID address) {
    *static_cast<volatile int*>(address) = 1;
    return 0;
}

// Run only by the test below, in a process of its own. The crash is in a
// thread of its own: GoogleTest catches one in a test's body itself.
TEST(CrashEnd, DISABLED_CrashesOutsideATestBody) {
    const UniqueHandle thread(::CreateThread(nullptr, 0, WriteThroughNull, nullptr, 0, nullptr));
    ASSERT_TRUE(thread);
    ::WaitForSingleObject(thread.Get(), INFINITE);
}

std::wstring TempFile() {
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t file[MAX_PATH + 1] = {};
    if (::GetTempPathW(MAX_PATH + 1, folder) == 0 ||
        ::GetTempFileNameW(folder, L"crs", 0, file) == 0) {
        return {};
    }
    return file;
}

std::string ReadAll(const std::wstring& path) {
    const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (file && ::ReadFile(file.Get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    return text;
}

TEST(CrashEnd, ACrashEndsTheProgramAtOnceNamingTheException) {
    wchar_t self[MAX_PATH + 1] = {};
    ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH + 1), 0U);
    const std::wstring errors = TempFile();
    ASSERT_FALSE(errors.empty());
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    UniqueHandle error(::CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(error);
    // The run's own JUnit file is this program's, not the crashing run's.
    ::SetEnvironmentVariableW(L"GTEST_OUTPUT", nullptr);
    std::wstring command = L"\"" + std::wstring(self) +
                           L"\" --gtest_also_run_disabled_tests"
                           L" --gtest_filter=CrashEnd.DISABLED_CrashesOutsideATestBody";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = error.Get();
    startup.hStdError = error.Get();
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &started));
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    error.Reset(nullptr);

    // At once: far sooner than a debugger or a dialog would let it go.
    const bool ended = ::WaitForSingleObject(process.Get(), 60000) == WAIT_OBJECT_0;
    if (!ended) {
        ::TerminateProcess(process.Get(), 1);
        ::WaitForSingleObject(process.Get(), 10000);
    }
    DWORD status = 0;
    ::GetExitCodeProcess(process.Get(), &status);
    const std::string said = ReadAll(errors);
    ::DeleteFileW(errors.c_str());
    ASSERT_TRUE(ended) << "still running after 60 s; it said: " << said;
    // Windows calls the write through null an access violation; Wine's
    // 32-bit half under qemu, which loses the fault's kind, an illegal
    // instruction. Either way the line names the code that ends the program.
    const std::string line = "test program crashed: EXCEPTION_";
    const auto at = said.find(line);
    ASSERT_NE(at, std::string::npos) << said;
    char code[16];
    std::snprintf(code, sizeof(code), " (0x%08lX) at 0x", static_cast<unsigned long>(status));
    EXPECT_NE(said.find(code, at), std::string::npos) << "exit status " << status << ": " << said;
    EXPECT_TRUE(status == static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION) ||
                status == static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION))
        << status;
}

}  // namespace
}  // namespace activation::testing
