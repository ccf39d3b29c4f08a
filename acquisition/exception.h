// The base of the tool's error family (every failure it reports travels as
// one of its classes), and numbers for the messages.
#pragma once

#include <string>
#include <string_view>

namespace activation {

// `number` in decimal digits, for error messages (without the formatting
// machinery of the C library, which would triple the size of the exe).
inline std::u16string DecimalText(unsigned long number) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + number % 10));
        number /= 10;
    } while (number != 0);
    return digits;
}

// Base of every error the console run reports itself. Carries the name of its
// concrete class (shown to the user) and a human-readable message.
class Exception {
public:
    virtual ~Exception() = default;

    // The concrete class's name, e.g. u"EInOutError".
    const std::u16string& ClassName() const noexcept { return className_; }
    // What went wrong, in plain words; ASCII for every error the tool raises.
    const std::u16string& Message() const noexcept { return message_; }

protected:
    Exception(std::u16string_view className, std::u16string_view message)
        : className_(className), message_(message) {}

private:
    std::u16string className_;
    std::u16string message_;
};

}  // namespace activation
