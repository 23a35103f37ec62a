#pragma once
// The audio manager's queue of idle players: first in, first out, over a ring that keeps its
// storage, so taking a player and giving it back costs no allocation once the pool is warm (a
// deque allocates a node every few hundred pushes as its ends walk). A taken slot is cleared at
// once, so the ring never holds a player that is in use.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "Engine/Core/Api.h"

class CAudioMono;

class HOTSHELL_API CMonoQueue {
public:
    bool empty() const noexcept { return mCount == 0; }
    std::size_t size() const noexcept { return mCount; }

    void push_back(std::shared_ptr<CAudioMono> mono) {
        if (mCount == mSlots.size()) Grow();
        mSlots[(mHead + mCount) % mSlots.size()] = std::move(mono);
        ++mCount;
    }
    // Precondition: not empty.
    std::shared_ptr<CAudioMono> pop_front() noexcept {
        auto mono = std::move(mSlots[mHead]);
        mHead = (mHead + 1) % mSlots.size();
        --mCount;
        return mono;
    }
    bool contains(const std::shared_ptr<CAudioMono>& mono) const noexcept {
        for (std::size_t i = 0; i < mCount; ++i)
            if (mSlots[(mHead + i) % mSlots.size()] == mono) return true;
        return false;
    }
    void clear() noexcept {
        for (auto& slot : mSlots) slot.reset();
        mHead = mCount = 0;
    }

private:
    void Grow() {
        std::vector<std::shared_ptr<CAudioMono>> slots(mSlots.empty() ? 8 : mSlots.size() * 2);
        for (std::size_t i = 0; i < mCount; ++i) slots[i] = std::move(mSlots[(mHead + i) % mSlots.size()]);
        mSlots = std::move(slots);
        mHead = 0;
    }

    std::vector<std::shared_ptr<CAudioMono>> mSlots;
    std::size_t mHead = 0;
    std::size_t mCount = 0;
};
