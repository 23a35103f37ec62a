#pragma once
// A fixed-length array paired with a logical size that may be smaller. Growing the size past
// the array's length replaces the array with a fresh one of exactly that length (old elements
// are not carried over); any other size keeps the array, so a caller that repeatedly needs at
// most n elements allocates only when n exceeds every earlier need. Reads at or beyond the size
// give the default value. One thread; shared by reference.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Errors.h"

template <class T>
class HOTSHELL_API CBettlerArray {
public:
    // The array is shared, not copied: callers write elements through it, and an array they
    // assign is used as it is. Its length stays fixed once made.
    using Array = std::shared_ptr<std::vector<T>>;

    CBettlerArray() = default;
    // Copies share the array, as assigning it does; a moved-from one is empty and usable.
    CBettlerArray(const CBettlerArray&) = default;
    CBettlerArray& operator=(const CBettlerArray&) = default;
    CBettlerArray(CBettlerArray&& other) noexcept
        : mArrayData(std::move(other.mArrayData)), mSize(std::exchange(other.mSize, 0)) {}
    CBettlerArray& operator=(CBettlerArray&& other) noexcept {
        if (this != &other) {
            mArrayData = std::move(other.mArrayData);
            mSize = std::exchange(other.mSize, 0);
        }
        return *this;
    }

    const Array& ArrayData() const { return mArrayData; }
    // Replacing the array leaves the size unchanged.
    void ArrayData(Array array) { mArrayData = std::move(array); }

    std::int32_t Size() const { return mSize; }
    void Size(std::int32_t value) {
        if (value == mSize) return;
        mSize = value;
        if (value <= 0) return;
        if (!mArrayData || mArrayData->size() < static_cast<std::size_t>(value))
            mArrayData = std::make_shared<std::vector<T>>(static_cast<std::size_t>(value));
    }

    // Element i below the size; the default value at or beyond it.
    T operator[](std::int32_t i) const {
        if (i >= mSize) return T{};
        // Below the size yet outside the array: a negative index, or an array assigned shorter
        // (or taken away) by a caller.
        std::size_t length = mArrayData ? mArrayData->size() : 0;
        if (i < 0 || static_cast<std::size_t>(i) >= length)
            throw engine::IndexOutOfRangeError("index was outside the bounds of the array.", "i");
        return (*mArrayData)[static_cast<std::size_t>(i)];
    }

private:
    Array mArrayData;
    std::int32_t mSize = 0;
};
