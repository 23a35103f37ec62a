#pragma once
// The error kinds that containers and formatters raise. Each carries its message and,
// where one applies, the name of the argument at fault, and derives from the standard
// exception of the same meaning so that callers may catch either.
#include <stdexcept>
#include <string>

#include "Engine/Core/Api.h"

namespace engine {

template <class Base>
class HOTSHELL_API ErrorKind : public Base {
public:
    explicit ErrorKind(const std::string& message, std::string paramName = {})
        : Base(message), mMessage(message), mParamName(std::move(paramName)) {}

    const std::string& Message() const noexcept { return mMessage; }
    const std::string& ParamName() const noexcept { return mParamName; }

private:
    std::string mMessage;
    std::string mParamName;
};

#define HOTSHELL_ERROR_KIND(Name, Base)                        \
    class HOTSHELL_API Name : public ErrorKind<Base> {         \
    public:                                                    \
        using ErrorKind<Base>::ErrorKind;                      \
    };

HOTSHELL_ERROR_KIND(ArgumentError, std::invalid_argument)
HOTSHELL_ERROR_KIND(ArgumentNullError, std::invalid_argument)
HOTSHELL_ERROR_KIND(ArgumentOutOfRangeError, std::out_of_range)
HOTSHELL_ERROR_KIND(IndexOutOfRangeError, std::out_of_range)
HOTSHELL_ERROR_KIND(KeyNotFoundError, std::out_of_range)
HOTSHELL_ERROR_KIND(OverflowError, std::overflow_error)
HOTSHELL_ERROR_KIND(InvalidOperationError, std::logic_error)
HOTSHELL_ERROR_KIND(NotSupportedError, std::logic_error)
HOTSHELL_ERROR_KIND(InvalidCastError, std::runtime_error)
HOTSHELL_ERROR_KIND(FormatError, std::runtime_error)

#undef HOTSHELL_ERROR_KIND

}  // namespace engine
