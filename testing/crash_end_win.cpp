// Ends a Windows test program that crashes at once, naming the exception,
// instead of leaving it to the system's error reporting or a debugger.
#include "testing/crash_end_win.h"

#include <cstdint>

#include "acquisition/windows_api.h"

namespace activation::testing {
namespace {

const char* ExceptionName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return "EXCEPTION_ACCESS_VIOLATION";
        case EXCEPTION_STACK_OVERFLOW:
            return "EXCEPTION_STACK_OVERFLOW";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
            return "EXCEPTION_ILLEGAL_INSTRUCTION";
        case EXCEPTION_PRIV_INSTRUCTION:
            return "EXCEPTION_PRIV_INSTRUCTION";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return "EXCEPTION_INT_DIVIDE_BY_ZERO";
        case EXCEPTION_INT_OVERFLOW:
            return "EXCEPTION_INT_OVERFLOW";
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
            return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
        case EXCEPTION_DATATYPE_MISALIGNMENT:
            return "EXCEPTION_DATATYPE_MISALIGNMENT";
        case EXCEPTION_IN_PAGE_ERROR:
            return "EXCEPTION_IN_PAGE_ERROR";
        case EXCEPTION_BREAKPOINT:
            return "EXCEPTION_BREAKPOINT";
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
            return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
        case EXCEPTION_FLT_INVALID_OPERATION:
            return "EXCEPTION_FLT_INVALID_OPERATION";
        case EXCEPTION_NONCONTINUABLE_EXCEPTION:
            return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
        default:
            return "an exception";
    }
}

// Appends `text` to the line at `at`, keeping within `end`.
char* Append(char* at, const char* end, const char* text) {
    while (*text != '\0' && at < end) {
        *at++ = *text++;
    }
    return at;
}

char* AppendHex(char* at, const char* end, unsigned long long value, int digits) {
    char text[19] = "0x";
    for (int i = 0; i < digits; ++i) {
        const auto nibble = static_cast<unsigned>((value >> (4 * (digits - 1 - i))) & 0xFU);
        text[2 + i] = static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
    }
    text[2 + digits] = '\0';
    return Append(at, end, text);
}

// The process is in an unknown state: the line is made on the stack and
// written with one system call, nothing allocated, no lock of the run-time's
// taken; then the process ends without running anything of its own.
LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    char line[160];
    const char* end = line + sizeof(line) - 1;
    char* at = Append(line, end, "test program crashed: ");
    at = Append(at, end, ExceptionName(code));
    at = Append(at, end, " (");
    at = AppendHex(at, end, code, 8);
    at = Append(at, end, ") at ");
    at = AppendHex(at, end,
                   reinterpret_cast<std::uintptr_t>(exception->ExceptionRecord->ExceptionAddress),
                   static_cast<int>(2 * sizeof(void*)));
    at = Append(at, end, "\r\n");
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(at - line), &written,
                nullptr);
    ::TerminateProcess(::GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void EndProgramOnCrash() {
    // No error box for a crash, a missing disk or a file that cannot be
    // opened; the system's error reporting then shows nothing either.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // The system asks the top-level filter before it starts the debugger
    // that AeDebug names (a hosted runner has one); this one never returns.
    ::SetUnhandledExceptionFilter(EndOnCrash);
}

}  // namespace activation::testing
