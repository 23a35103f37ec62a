#pragma once
// Expected<T, E>: the result of a step that either gives a T or fails with an E, for code that
// reports failures as values rather than exceptions (the boot's steps, which never throw).
// The small part of C++23's std::expected that the shell needs, spelled the same way where it has
// the same meaning, so that moving to the standard one is a rename.
//
// Contract:
// - It holds exactly one of a value or an error. It is made from a value as a function returning
//   T would be (`return path;`), or from an error through Unexpected (`return Unexpected(why);`,
//   which deduces the error's type; Expected takes any error its E can be made from).
// - has_value() and `if (result)` tell which. *result, result-> and value() give the value;
//   error() gives the error. Reading the side it does not hold throws BadExpectedAccess (an
//   InvalidOperationError): never a read of the other side's bytes.
// - `value_or(fallback)` gives the value, or the fallback when it holds an error.
// - Expected<void, E> is a step that gives nothing back: made empty (`return {};`) it is a success.
// - Copies and moves as its parts do; a move leaves the moved-from result holding the same side.
// - T and E may be the same type: which side holds it is kept apart from the type.
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "Engine/Core/Api.h"
#include "Engine/Core/Errors.h"

namespace engine {

// Thrown on a read of the side that an Expected does not hold.
class HOTSHELL_API BadExpectedAccess : public InvalidOperationError {
public:
    using InvalidOperationError::InvalidOperationError;
};

// An error on its way into an Expected.
template <class E>
class HOTSHELL_API Unexpected {
    static_assert(std::is_object_v<E> && !std::is_array_v<E> && !std::is_const_v<E>,
                  "an error is a plain value");

public:
    template <class G = E>
        requires(!std::same_as<std::remove_cvref_t<G>, Unexpected> && std::constructible_from<E, G>)
    constexpr explicit Unexpected(G&& error) : mError(std::forward<G>(error)) {}

    constexpr const E& error() const& noexcept { return mError; }
    constexpr E& error() & noexcept { return mError; }
    constexpr E&& error() && noexcept { return std::move(mError); }

private:
    E mError;
};

template <class G>
Unexpected(G) -> Unexpected<G>;

namespace detail {
template <class U>
inline constexpr bool kIsUnexpected = false;
template <class G>
inline constexpr bool kIsUnexpected<Unexpected<G>> = true;
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Expected {
    static_assert(std::is_object_v<T> && !std::is_array_v<T> && !detail::kIsUnexpected<std::remove_cv_t<T>>,
                  "a value is a plain value");
    static_assert(std::is_object_v<E> && !std::is_array_v<E>, "an error is a plain value");

public:
    using value_type = T;
    using error_type = E;

    constexpr Expected()
        requires std::default_initializable<T>
        : mBox(std::in_place_index<0>) {}

    template <class U = T>
        requires(!std::same_as<std::remove_cvref_t<U>, Expected> && !detail::kIsUnexpected<std::remove_cvref_t<U>> &&
                 std::constructible_from<T, U>)
    constexpr explicit(!std::is_convertible_v<U, T>) Expected(U&& value)
        : mBox(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class G>
        requires std::constructible_from<E, const G&>
    constexpr explicit(!std::is_convertible_v<const G&, E>) Expected(const Unexpected<G>& failure)
        : mBox(std::in_place_index<1>, failure.error()) {}

    template <class G>
        requires std::constructible_from<E, G>
    constexpr explicit(!std::is_convertible_v<G, E>) Expected(Unexpected<G>&& failure)
        : mBox(std::in_place_index<1>, std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return mBox.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr T& value() & { return Value(*this); }
    constexpr const T& value() const& { return Value(*this); }
    constexpr T&& value() && { return std::move(Value(*this)); }
    constexpr T& operator*() & { return Value(*this); }
    constexpr const T& operator*() const& { return Value(*this); }
    constexpr T&& operator*() && { return std::move(Value(*this)); }
    constexpr T* operator->() { return &Value(*this); }
    constexpr const T* operator->() const { return &Value(*this); }

    constexpr E& error() & { return Error(*this); }
    constexpr const E& error() const& { return Error(*this); }
    constexpr E&& error() && { return std::move(Error(*this)); }

    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(mBox) : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return has_value() ? std::move(std::get<0>(mBox)) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    template <class Self>
    static constexpr auto& Value(Self& self) {
        if (!self.has_value()) throw BadExpectedAccess("the result holds an error, not a value");
        return std::get<0>(self.mBox);
    }
    template <class Self>
    static constexpr auto& Error(Self& self) {
        if (self.mBox.index() != 1) throw BadExpectedAccess("the result holds a value, not an error");
        return std::get<1>(self.mBox);
    }

    std::variant<T, E> mBox;  // by index, since T and E may be one type
};

template <class E>
class [[nodiscard]] Expected<void, E> {
    static_assert(std::is_object_v<E> && !std::is_array_v<E>, "an error is a plain value");

public:
    using value_type = void;
    using error_type = E;

    constexpr Expected() noexcept = default;

    template <class G>
        requires std::constructible_from<E, const G&>
    constexpr explicit(!std::is_convertible_v<const G&, E>) Expected(const Unexpected<G>& failure)
        : mError(std::in_place, failure.error()) {}

    template <class G>
        requires std::constructible_from<E, G>
    constexpr explicit(!std::is_convertible_v<G, E>) Expected(Unexpected<G>&& failure)
        : mError(std::in_place, std::move(failure).error()) {}

    constexpr bool has_value() const noexcept { return !mError.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Nothing to give: these only check that the step succeeded.
    constexpr void value() const {
        if (!has_value()) throw BadExpectedAccess("the result holds an error");
    }
    constexpr void operator*() const { value(); }

    constexpr E& error() & { return Error(*this); }
    constexpr const E& error() const& { return Error(*this); }
    constexpr E&& error() && { return std::move(Error(*this)); }

private:
    template <class Self>
    static constexpr auto& Error(Self& self) {
        if (self.has_value()) throw BadExpectedAccess("the result holds no error");
        return *self.mError;
    }

    std::optional<E> mError;
};

}  // namespace engine
