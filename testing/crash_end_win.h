// How a Windows test program ends when it crashes.
#pragma once

namespace activation::testing {

// From now on, an exception that nothing handles ends this process at once:
// one line on standard error that names the exception and where it was
// raised, then exit status the exception's code. No just-in-time debugger is
// started and no dialog is shown, so that nothing waits for a person.
void EndProgramOnCrash();

}  // namespace activation::testing
