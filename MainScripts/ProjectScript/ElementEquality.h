#pragma once
// How the shell's containers compare and default their elements. Numbers compare by value,
// points by all coordinates (their Equal), shared references by the pointee's own == when its
// type has one and by identity otherwise; a null reference equals only a null reference. A raw
// pointer is compared by identity alone: what it points to may already be gone (a pooled slot
// keeps pointers the caller has freed), and a const char* is a pointer, not a text. The default
// value of an element is T{}: a null reference, zero, or the zero point.
#include <concepts>
#include <memory>
#include <type_traits>

#include "Engine/Core/Api.h"

namespace hotshell {

template <class T>
concept HasEqualMember = requires(const T& a, const T& b) {
    { a.Equal(b) } -> std::convertible_to<bool>;
};

namespace detail {
template <class T>
struct HOTSHELL_API PointeeOf {
    using type = void;
};
template <class U>
struct HOTSHELL_API PointeeOf<std::shared_ptr<U>> {
    using type = U;
};
}  // namespace detail

template <class T>
bool ElementEquals(const T& a, const T& b) {
    using Pointee = typename detail::PointeeOf<T>::type;
    if constexpr (!std::is_void_v<Pointee>) {
        if (!a || !b) return !a && !b;
        if constexpr (std::equality_comparable<Pointee>) {
            return a == b || *a == *b;
        } else {
            return a == b;
        }
    } else if constexpr (HasEqualMember<T>) {
        return a.Equal(b);
    } else {
        return a == b;
    }
}

}  // namespace hotshell
