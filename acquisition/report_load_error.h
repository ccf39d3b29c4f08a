// The error that loading the report raises when the report cannot be had.
#pragma once

#include <string_view>

#include "acquisition/exception.h"

namespace activation {

// The report file could not be opened, read or decoded.
class ReportLoadError : public Exception {
public:
    explicit ReportLoadError(std::u16string_view message)
        : Exception(u"ReportLoadError", message) {}
};

}  // namespace activation
