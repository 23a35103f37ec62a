#pragma once
// A list whose logical count (`size`) is separate from the length of its backing array
// (`buffer`). Clearing and truncating only lower `size`; the slots above it (pooled slots) stay
// in `buffer` and are overwritten by later additions, so a list filled and emptied over and over
// stops allocating once `buffer` is long enough. One thread; lists are shared by reference and
// never copied implicitly.
//
// Costs: Add, Clear, RemoveRange, Pop O(1); Insert, Remove, RemoveAt O(elements above the
// position); Contains O(length of buffer); Sort in place, stable, O(n log^2 n) at worst, no heap
// allocation.
#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Errors.h"
#include "MainScripts/ProjectScript/ElementEquality.h"
#include "MainScripts/Struct/Dot2.h"

namespace hotshell::detail {
// std::vector<bool> packs bits and hands out proxies rather than bool&, so a list of bool keeps
// one byte per element in this slot instead; every other type is stored as it is.
struct HOTSHELL_API BoolSlot {
    bool value = false;
    BoolSlot() = default;
    BoolSlot(bool v) noexcept : value(v) {}  // NOLINT: stands for a bool
    operator bool&() noexcept { return value; }  // NOLINT
    operator const bool&() const noexcept { return value; }  // NOLINT
};
template <class T>
struct HOTSHELL_API SlotOf {
    using type = T;
};
template <>
struct HOTSHELL_API SlotOf<bool> {
    using type = BoolSlot;
};
}  // namespace hotshell::detail

template <class T>
class HOTSHELL_API CBetterList {
public:
    // How an element sits in `buffer`: T itself, or for bool a one-byte slot that reads as bool&.
    using Slot = typename hotshell::detail::SlotOf<T>::type;

    // Greater than zero when `left` belongs after `right`.
    using CompareFunc = std::function<std::int32_t(const T& left, const T& right)>;
    // True when `t` matches; `obj` is handed through unread.
    using CompareFunc_2 = std::function<bool(const T& t, const std::any& obj)>;
    using Predicate = std::function<bool(const T&)>;

    // Slots 0 to size - 1 hold the list, slots size to length - 1 are pooled slots. Callers may
    // read and assign both fields; whoever assigns them keeps 0 <= size <= buffer.size().
    std::vector<Slot> buffer;
    std::int32_t size = 0;

    CBetterList() = default;
    explicit CBetterList(std::int32_t capacity) {
        if (capacity < 0)
            throw engine::ArgumentOutOfRangeError("capacity must be greater than or equal to zero.", "capacity");
        buffer.reserve(static_cast<std::size_t>(capacity));
    }
    CBetterList(const CBetterList&) = delete;
    CBetterList& operator=(const CBetterList&) = delete;
    // A moved-from list is empty and usable.
    CBetterList(CBetterList&& other) noexcept
        : buffer(std::exchange(other.buffer, {})), size(std::exchange(other.size, 0)) {}
    CBetterList& operator=(CBetterList&& other) noexcept {
        if (this != &other) {
            buffer = std::exchange(other.buffer, {});
            size = std::exchange(other.size, 0);
        }
        return *this;
    }

    std::int32_t Count() const { return size; }

    // Bounded by the backing array, not by `size`: a pooled slot reads as whatever it holds.
    T& operator[](std::int32_t i) { return At(CheckedSlot(i)); }
    const T& operator[](std::int32_t i) const { return At(CheckedSlot(i)); }

    // Walks slots 0 onwards while the step number is below the live `size`: elements added
    // during the walk are visited, removals shorten it. It cannot be restarted.
    class Enumerator {
    public:
        explicit Enumerator(const CBetterList* list) : mList(list) {}
        bool MoveNext() {
            if (mNext >= mList->size) return false;
            mCurrent = mList->At(mNext++);
            return true;
        }
        const T& Current() const { return mCurrent; }
        [[noreturn]] void Reset() { throw engine::NotSupportedError("the list enumerator cannot be reset."); }
        void Dispose() {}

    private:
        const CBetterList* mList;
        std::int32_t mNext = 0;
        T mCurrent{};
    };
    Enumerator GetEnumerator() const { return Enumerator(this); }

    // Range-for over the same live walk; each step yields a copy, so growing the list
    // underneath never leaves a dangling element.
    class Iterator {
    public:
        Iterator() = default;
        explicit Iterator(const CBetterList* list) : mList(list) {}
        T operator*() const { return mList->At(mIndex); }
        Iterator& operator++() {
            ++mIndex;
            return *this;
        }
        bool operator==(std::default_sentinel_t) const { return mIndex >= mList->size; }

    private:
        const CBetterList* mList = nullptr;
        std::int32_t mIndex = 0;
    };
    Iterator begin() const { return Iterator(this); }
    std::default_sentinel_t end() const { return {}; }

    void Clear() { size = 0; }
    // Drops every slot; the reserved capacity stays.
    void Release() {
        size = 0;
        buffer.clear();
    }

    void Add(const T& item) {
        // `size` is read once and written last, so that an element store (which for int
        // elements might alias it) never forces a reload; comparing pointers keeps the common
        // path as short as a vector's own append.
        const std::int32_t count = size;
        Slot* slot = buffer.data() + count;
        if (slot < buffer.data() + buffer.size())
            *slot = item;
        else
            buffer.push_back(item);
        size = count + 1;
    }

    void AddRange(const CBetterList& list) {
        // Adding a list to itself would chase its own growing count forever.
        if (&list == this) throw engine::ArgumentError("list must not be this list.", "list");
        for (std::int32_t k = 0; k < list.size; ++k) Add(list[k]);
    }
    void AddRange(const std::vector<T>& list) {
        if (static_cast<const void*>(&list) == static_cast<const void*>(&buffer))
            throw engine::ArgumentError("list must not be this list's own buffer.", "list");
        for (std::size_t k = 0; k < list.size(); ++k) Add(list[k]);
    }

    void Reverse() {
        if (size < 2) return;
        std::reverse(buffer.begin(), buffer.begin() + size);
    }

    // An index below 0 or at or above `size` appends. The item is taken by value: it may be
    // one of this list's own elements, which the shift below moves.
    void Insert(std::int32_t index, T item) {
        if (static_cast<std::size_t>(size) == buffer.size()) buffer.push_back(item);
        if (index >= 0 && index < size) {
            for (std::int32_t k = size; k > index; --k)
                At(k) = std::move(At(k - 1));
            At(index) = std::move(item);
            ++size;
        } else {
            Add(item);
        }
    }
    // Inserted back to front, so that within the list they keep their order and past its end
    // (index < 0 or > size) they end up reversed. An absent list inserts nothing.
    void Insert(std::int32_t index, const CBetterList* list) {
        if (list == nullptr) return;
        for (std::int32_t k = list->size - 1; k >= 0; --k) Insert(index, (*list)[k]);
    }

    // Searches every slot, pooled ones included.
    bool Contains(const T& item) const {
        for (const Slot& slot : buffer)
            if (hotshell::ElementEquals<T>(slot, item)) return true;
        return false;
    }

    std::int32_t IndexOf(const T& item) const {
        for (std::int32_t p = 0; p < size; ++p)
            if (hotshell::ElementEquals<T>(At(p), item)) return p;
        return -1;
    }

    bool Remove(const T& item) {
        std::int32_t p = IndexOf(item);
        if (p < 0) return false;
        RemoveSlot(p);
        return true;
    }
    void RemoveAt(std::int32_t index) {
        if (index >= 0 && index < size) RemoveSlot(index);
    }
    // Truncates; the elements above become pooled slots and keep their contents.
    void RemoveRange(std::int32_t startIndex) {
        if (startIndex < 0)
            size = 0;
        else if (startIndex < size)
            size = startIndex;
    }

    T Pop() {
        if (size == 0) return T{};
        --size;
        T& slot = At(size);
        T item = std::move(slot);
        slot = T{};
        return item;
    }

    // Hands out nothing: pooled slots are reached through GetUselessData.
    T PoolItem() const { return T{}; }

    void Sort(const CompareFunc& comparer) { SortWith(comparer); }
    // The same order for any callable that returns the comparer's integer.
    template <class Compare>
        requires(!std::is_same_v<std::decay_t<Compare>, CompareFunc>)
    void Sort(Compare&& comparer) {
        SortWith(comparer);
    }

    void FindAll(const Predicate& match, CBetterList& list) const {
        list.size = 0;
        for (std::int32_t p = 0; p < size; ++p)
            if (match(At(p))) list.Add(At(p));
    }
    void FindAll(const CompareFunc_2& match, const std::any& obj, CBetterList& list) const {
        list.size = 0;
        for (std::int32_t p = 0; p < size; ++p)
            if (match(At(p), obj)) list.Add(At(p));
    }
    T Find(const Predicate& match) const {
        for (std::int32_t p = 0; p < size; ++p)
            if (match(At(p))) return At(p);
        return T{};
    }
    T Find(const CompareFunc_2& match, const std::any& obj) const {
        for (std::int32_t p = 0; p < size; ++p)
            if (match(At(p), obj)) return At(p);
        return T{};
    }

    // Copies positions startIndex to startIndex + count - 1 that lie inside the list into
    // `list`, skipping the others; returns `list`.
    CBetterList& GetRange(std::int32_t startIndex, std::int32_t count, CBetterList& list) const {
        list.size = 0;
        if (count <= 0) return list;
        // Clip in 64 bits so that a start near the 32-bit limit cannot wrap.
        std::int64_t from = std::max<std::int64_t>(startIndex, 0);
        std::int64_t to = std::min<std::int64_t>(std::int64_t{startIndex} + count, size);
        for (std::int64_t p = from; p < to; ++p) list.Add(At(p));
        return list;
    }

    // The first pooled slot's content, or the default value when there is none.
    T GetUselessData() const {
        if (static_cast<std::size_t>(size) < buffer.size()) return At(size);
        return T{};
    }

private:
    T& At(std::int64_t i) { return buffer[static_cast<std::size_t>(i)]; }
    const T& At(std::int64_t i) const { return buffer[static_cast<std::size_t>(i)]; }

    std::size_t CheckedSlot(std::int32_t i) const {
        if (i < 0 || static_cast<std::size_t>(i) >= buffer.size())
            throw engine::IndexOutOfRangeError("index was outside the bounds of the buffer.", "i");
        return static_cast<std::size_t>(i);
    }

    void RemoveSlot(std::int32_t p) {
        --size;
        for (std::int32_t k = p; k < size; ++k)
            At(k) = std::move(At(k + 1));
        At(size) = T{};
    }

    // A stable merge sort in place: insertion sort on short runs, then merges. A merge whose
    // shorter run fits a small stack buffer is linear; longer ones split by rotation. Only a
    // strictly positive result moves an element ahead of an earlier one, and the comparer is
    // always called with the element standing earlier first, so the order is the one that
    // swapping neighbours on a positive result converges to. No heap allocation.
    static constexpr std::size_t kMergeBytes = 2048;
    static constexpr std::ptrdiff_t kMergeSlots =
        sizeof(Slot) <= kMergeBytes ? static_cast<std::ptrdiff_t>(kMergeBytes / sizeof(Slot)) : 0;
    struct MergeBuffer {
        alignas(Slot) unsigned char bytes[(kMergeSlots > 0 ? kMergeSlots : 1) * sizeof(Slot)];
        Slot* data() { return std::launder(reinterpret_cast<Slot*>(bytes)); }
    };

    template <class Compare>
    void SortWith(Compare& comparer) {
        const std::int32_t n = size;
        if (n < 2) return;
        Slot* data = buffer.data();
        MergeBuffer scratch;
        constexpr std::int32_t kRun = 16;
        for (std::int32_t lo = 0; lo < n; lo += kRun) InsertionSort(data, lo, std::min(lo + kRun, n), comparer);
        for (std::int32_t width = kRun; width < n; width *= 2) {
            for (std::int32_t lo = 0; lo < n - width; lo += 2 * width) {
                std::int32_t mid = lo + width;
                std::int32_t hi = std::min(mid + width, n);
                // Runs already in order need no merge; this keeps sorted input linear.
                if (comparer(data[mid - 1], data[mid]) > 0)
                    Merge(data + lo, data + mid, data + hi, comparer, scratch.data());
            }
            if (width > n / 2) break;
        }
    }

    template <class Compare>
    static void InsertionSort(Slot* data, std::int32_t lo, std::int32_t hi, Compare& comparer) {
        for (std::int32_t i = lo + 1; i < hi; ++i) {
            std::int32_t j = i;
            while (j > lo && comparer(data[j - 1], data[i]) > 0) --j;
            if (j < i) std::rotate(data + j, data + i, data + i + 1);
        }
    }

    // Merges the sorted runs [first, middle) and [middle, last).
    template <class Compare>
    static void Merge(Slot* first, Slot* middle, Slot* last, Compare& comparer, Slot* scratch) {
        while (first != middle && middle != last) {
            std::ptrdiff_t len1 = middle - first;
            std::ptrdiff_t len2 = last - middle;
            if (len1 <= len2 && len1 <= kMergeSlots) return MergeForward(first, middle, last, comparer, scratch);
            if (len2 <= kMergeSlots) return MergeBackward(first, middle, last, comparer, scratch);
            if (len1 + len2 == 2) {
                if (comparer(*first, *middle) > 0) std::iter_swap(first, middle);
                return;
            }
            Slot* firstCut;
            Slot* secondCut;
            if (len1 > len2) {
                firstCut = first + len1 / 2;
                // The first element of the right run that does not belong before *firstCut.
                secondCut = std::partition_point(middle, last, [&](const T& r) { return comparer(*firstCut, r) > 0; });
            } else {
                secondCut = middle + len2 / 2;
                // The first element of the left run that belongs after *secondCut.
                firstCut = std::partition_point(first, middle, [&](const T& l) { return !(comparer(l, *secondCut) > 0); });
            }
            Slot* newMiddle = std::rotate(firstCut, middle, secondCut);
            // Recurse into the smaller side and loop on the larger one to bound the stack.
            if ((firstCut - first) + (newMiddle - firstCut) < (secondCut - newMiddle) + (last - secondCut)) {
                Merge(first, firstCut, newMiddle, comparer, scratch);
                first = newMiddle;
                middle = secondCut;
            } else {
                Merge(newMiddle, secondCut, last, comparer, scratch);
                last = newMiddle;
                middle = firstCut;
            }
        }
    }

    // The left run moves to the scratch buffer and is merged back from the front. Should the
    // comparer throw, what is still in the buffer fills the holes, so no element is lost.
    template <class Compare>
    static void MergeForward(Slot* first, Slot* middle, Slot* last, Compare& comparer, Slot* scratch) {
        Slot* bufEnd = std::uninitialized_move(first, middle, scratch);
        Slot* b = scratch;
        Slot* out = first;
        Slot* r = middle;
        try {
            while (b != bufEnd && r != last) {
                if (comparer(*b, *r) > 0)
                    *out++ = std::move(*r++);
                else
                    *out++ = std::move(*b++);
            }
        } catch (...) {
            std::move(b, bufEnd, out);
            std::destroy(scratch, bufEnd);
            throw;
        }
        std::move(b, bufEnd, out);
        std::destroy(scratch, bufEnd);
    }

    // The right run moves to the scratch buffer and is merged back from the end.
    template <class Compare>
    static void MergeBackward(Slot* first, Slot* middle, Slot* last, Compare& comparer, Slot* scratch) {
        Slot* bufEnd = std::uninitialized_move(middle, last, scratch);
        Slot* b = bufEnd;
        Slot* l = middle;
        Slot* out = last;
        try {
            while (b != scratch && l != first) {
                if (comparer(*(l - 1), *(b - 1)) > 0)
                    *--out = std::move(*--l);
                else
                    *--out = std::move(*--b);
            }
        } catch (...) {
            std::move_backward(scratch, b, out);
            std::destroy(scratch, bufEnd);
            throw;
        }
        std::move_backward(scratch, b, out);
        std::destroy(scratch, bufEnd);
    }
};

// The shell's library holds these; game modules use its copies.
extern template class CBetterList<Dot2>;
extern template class CBetterList<std::uint32_t>;
extern template class CBetterList<std::string>;
