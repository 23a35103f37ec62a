#pragma once
// A first-in, first-out ring over one fixed-length storage array. Producers store single
// elements or ranges; consumers take, skip or copy out. By default the ring never grows: a
// range that does not fit is cut to the free room and a single element that does not fit is
// refused. With AllowOverflow it grows instead, to twice what the pending store needs.
//
// The ring takes no locks. Callers that share one between threads lock SyncRoot() around
// every use. Range stores and takes copy at most two contiguous runs and never allocate; only
// construction, a change of Capacity, Get(count), ToArray and the first SyncRoot() do.
//
// Positions: the stored elements are the Size() slots from `head` upwards, wrapping to slot 0.
// A position that has stepped onto `capacity` is read as slot 0 at its next use. Slots outside
// the stored range keep whatever they last held.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "Engine/Core/Api.h"
#include "Engine/Core/Errors.h"
#include "MainScripts/ProjectScript/ElementEquality.h"

template <class T>
class HOTSHELL_API CircularBuffer {
public:
    explicit CircularBuffer(std::int32_t capacity, bool allowOverflow = false) : mAllowOverflow(allowOverflow) {
        if (capacity < 0) throw engine::ArgumentError("capacity must be greater than or equal to zero.", "capacity");
        this->capacity = capacity;
        buffer = std::make_unique<T[]>(static_cast<std::size_t>(capacity));
    }
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    bool AllowOverflow() const { return mAllowOverflow; }
    void AllowOverflow(bool value) { mAllowOverflow = value; }

    std::int32_t Capacity() const { return capacity; }
    // Re-lays the stored elements oldest first from slot 0.
    void Capacity(std::int32_t value) {
        if (value == capacity) return;
        if (value < size)
            throw engine::ArgumentOutOfRangeError("value must be greater than or equal to the buffer size.", "value");
        auto fresh = std::make_unique<T[]>(static_cast<std::size_t>(value));
        CopyOut(fresh.get(), size);
        buffer = std::move(fresh);
        head = 0;
        tail = size;
        capacity = value;
    }

    std::int32_t Size() const { return size; }

    // Fails with "Buffer is full." when there is no room and the ring may not grow.
    void Put(const T& item) {
        if (size == capacity) {
            if (!mAllowOverflow) throw engine::OverflowError("Buffer is full.");
            // Copied before growing: `item` may live in the storage about to be replaced.
            T copy = item;
            Grow(std::int64_t{size} + 1);
            if (size == capacity) throw engine::OverflowError("Buffer is full.");
            return Store(std::move(copy));
        }
        Store(item);
    }
    std::int32_t Put(std::span<const T> src) { return Put(src, 0, LengthOf(src)); }
    // Stores src[offset] onwards and returns how many were stored; without AllowOverflow the
    // range is cut to the free room, which is no error.
    std::int32_t Put(std::span<const T> src, std::int32_t offset, std::int32_t count) {
        CheckCount(count);
        if (mAllowOverflow && std::int64_t{size} + count > capacity) {
            CheckRange(src.size(), offset, count);
            Grow(std::int64_t{size} + count);
        }
        count = std::min(count, capacity - size);
        CheckRange(src.size(), offset, count);
        if (count == 0) return 0;
        if (tail == capacity) tail = 0;
        const T* from = src.data() + offset;
        std::int32_t first = std::min(count, capacity - tail);
        std::copy_n(from, first, buffer.get() + tail);
        std::copy_n(from + first, count - first, buffer.get());
        tail = count > first ? count - first : tail + first;
        size += count;
        return count;
    }

    // Takes the oldest element; fails with "Buffer is empty." on an empty ring.
    T Get() {
        if (size == 0) throw engine::InvalidOperationError("Buffer is empty.");
        if (head == capacity) head = 0;
        T item = buffer[static_cast<std::size_t>(head++)];
        --size;
        return item;
    }
    std::int32_t Get(std::span<T> dst) { return Get(dst, 0, LengthOf(dst)); }
    // Takes up to `count` oldest elements into dst from `offset`; returns how many.
    std::int32_t Get(std::span<T> dst, std::int32_t offset, std::int32_t count) {
        CheckCount(count);
        std::int32_t n = std::min(count, size);
        CheckRange(dst.size(), offset, n);
        if (n == 0) return 0;
        CopyOut(dst.data() + offset, n);
        Advance(head, n);
        size -= n;
        return n;
    }
    // A new array of exactly `count` elements; what the ring could not fill stays default.
    std::vector<T> Get(std::int32_t count) {
        CheckCount(count);
        return MakeArray(static_cast<std::size_t>(count), [&](std::span<T> array) { Get(array); });
    }

    void Skip(std::int32_t count) {
        CheckCount(count);
        std::int32_t n = std::min(count, size);
        std::int64_t moved = std::int64_t{head} + n;
        head = static_cast<std::int32_t>(moved >= capacity ? moved - capacity : moved);
        size -= n;
    }

    // Copies the `count` oldest elements to array[arrayIndex] onwards without taking them. The
    // copy always starts at the oldest element; `index` takes no part in it.
    void CopyTo([[maybe_unused]] std::int32_t index, std::span<T> array, std::int32_t arrayIndex, std::int32_t count) {
        if (count > size)
            throw engine::ArgumentOutOfRangeError("count cannot be greater than the buffer size.", "count");
        CheckCount(count);
        CheckRange(array.size(), arrayIndex, count);
        if (count > 0) CopyOut(array.data() + arrayIndex, count);
    }
    void CopyTo(std::span<T> array) { CopyTo(0, array, 0, size); }
    void CopyTo(std::span<T> array, std::int32_t arrayIndex) { CopyTo(0, array, arrayIndex, size); }

    std::vector<T> ToArray() const {
        return MakeArray(static_cast<std::size_t>(size), [&](std::span<T> array) { CopyOut(array.data(), size); });
    }

    // The storage itself, all `capacity` slots in slot order, stored and stale alike. It stays
    // valid until the next change of Capacity.
    std::span<T> GetBuffer() { return {buffer.get(), static_cast<std::size_t>(capacity)}; }

    // Only the stored elements are searched, never stale slots.
    bool Contains(const T& item) const {
        std::int32_t p = head;
        for (std::int32_t k = 0; k < size; ++k, ++p) {
            if (p == capacity) p = 0;
            if (hotshell::ElementEquals(buffer[static_cast<std::size_t>(p)], item)) return true;
        }
        return false;
    }

    // Forgets the stored elements; the slots keep their contents.
    void Clear() { size = head = tail = 0; }
    // Kept for callers that expect it; the ring has nothing further to clear.
    void ClearBuff() {}

    // Walks from the oldest slot as it stands at the first step while the step number is below
    // the live Size(); changes during the walk are not detected. It cannot be restarted.
    class Enumerator {
    public:
        explicit Enumerator(const CircularBuffer* ring) : mRing(ring) {}
        bool MoveNext() {
            if (!mStarted) {
                mPos = mRing->head;
                mStarted = true;
            }
            if (mStep >= mRing->size) return false;
            // >= rather than ==: a Capacity change during the walk may leave the position past
            // the new end, and it must not read outside the storage.
            if (mPos >= mRing->capacity) mPos = 0;
            mCurrent = mRing->buffer[static_cast<std::size_t>(mPos++)];
            ++mStep;
            return true;
        }
        const T& Current() const { return mCurrent; }
        [[noreturn]] void Reset() { throw engine::NotSupportedError("the ring enumerator cannot be reset."); }
        void Dispose() {}

    private:
        const CircularBuffer* mRing;
        bool mStarted = false;
        std::int32_t mPos = 0;
        std::int32_t mStep = 0;
        T mCurrent{};
    };
    Enumerator GetEnumerator() const { return Enumerator(this); }

    // Range-for over the same walk; each step yields a copy.
    class Iterator {
    public:
        Iterator() = default;
        explicit Iterator(const CircularBuffer* ring) : mEnum(ring) { mValid = mEnum.MoveNext(); }
        const T& operator*() const { return mEnum.Current(); }
        Iterator& operator++() {
            mValid = mEnum.MoveNext();
            return *this;
        }
        bool operator==(std::default_sentinel_t) const { return !mValid; }

    private:
        Enumerator mEnum{nullptr};
        bool mValid = false;
    };
    Iterator begin() const { return Iterator(this); }
    std::default_sentinel_t end() const { return {}; }

    // The general collection members.
    std::int32_t Count() const { return size; }
    bool IsReadOnly() const { return false; }
    void Add(const T& item) { Put(item); }
    // Takes the oldest element whatever `item` is; false on an empty ring.
    bool Remove([[maybe_unused]] const T& item) {
        if (size == 0) return false;
        Get();
        return true;
    }
    bool IsSynchronized() const { return false; }
    // The lock object, made on the first request; concurrent first requests get the same one.
    std::mutex& SyncRoot() {
        std::call_once(mSyncOnce, [this] { syncRoot = std::make_unique<std::mutex>(); });
        return *syncRoot;
    }

private:
    static std::int32_t LengthOf(std::span<const T> array) {
        if (array.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw engine::ArgumentOutOfRangeError("array is longer than a ring can address.", "array");
        return static_cast<std::int32_t>(array.size());
    }
    static void CheckCount(std::int32_t count) {
        if (count < 0) throw engine::ArgumentOutOfRangeError("count must not be negative.", "count");
    }
    // offset to offset + count - 1 must lie inside an array of `length` elements.
    static void CheckRange(std::size_t length, std::int32_t offset, std::int32_t count) {
        if (count == 0) return;
        if (offset < 0 || static_cast<std::size_t>(offset) + static_cast<std::size_t>(count) > length)
            throw engine::IndexOutOfRangeError("offset and count lie outside the array.", "offset");
    }

    // A new array of n elements that `fill` writes. std::vector<bool> has no contiguous storage,
    // so a ring of bool fills a plain array first.
    template <class Fill>
    static std::vector<T> MakeArray(std::size_t n, Fill&& fill) {
        if constexpr (std::is_same_v<T, bool>) {
            auto plain = std::make_unique<bool[]>(n);
            fill(std::span<bool>(plain.get(), n));
            return std::vector<bool>(plain.get(), plain.get() + n);
        } else {
            std::vector<T> array(n);
            fill(std::span<T>(array));
            return array;
        }
    }

    template <class U>
    void Store(U&& item) {
        if (tail == capacity) tail = 0;
        buffer[static_cast<std::size_t>(tail++)] = std::forward<U>(item);
        ++size;
    }

    // Sets capacity to twice `needed`, as far as 32 bits reach.
    void Grow(std::int64_t needed) {
        std::int64_t target = std::min<std::int64_t>(needed * 2, std::numeric_limits<std::int32_t>::max());
        if (target > capacity) Capacity(static_cast<std::int32_t>(target));
    }

    // Moves a position over n > 0 slots as the per-element walk would: normalised before the
    // first step, and left on `capacity` when the last step lands there.
    void Advance(std::int32_t& pos, std::int32_t n) const {
        if (pos == capacity) pos = 0;
        std::int64_t moved = std::int64_t{pos} + n;
        pos = static_cast<std::int32_t>(moved > capacity ? moved - capacity : moved);
    }

    // Copies the n oldest elements to `out`, oldest first, in at most two runs.
    void CopyOut(T* out, std::int32_t n) const {
        if (n <= 0) return;
        std::int32_t p = head == capacity ? 0 : head;
        std::int32_t first = std::min(n, capacity - p);
        std::copy_n(buffer.get() + p, first, out);
        std::copy_n(buffer.get(), n - first, out + first);
    }

    std::int32_t capacity = 0;
    std::int32_t size = 0;
    std::int32_t head = 0;
    std::int32_t tail = 0;
    std::unique_ptr<T[]> buffer;
    std::once_flag mSyncOnce;
    std::unique_ptr<std::mutex> syncRoot;
    bool mAllowOverflow = false;
};

extern template class CircularBuffer<std::uint8_t>;
