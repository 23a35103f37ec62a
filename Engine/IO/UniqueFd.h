#pragma once
// A file descriptor that closes itself: one owner, moved never copied.
#include <unistd.h>

#include "Engine/Core/Api.h"

#include <utility>

namespace engine {

class HOTSHELL_API UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : mFd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : mFd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return mFd; }
    bool Valid() const noexcept { return mFd >= 0; }
    explicit operator bool() const noexcept { return Valid(); }
    // Gives the descriptor up to the caller, who closes it from now on.
    [[nodiscard]] int Release() noexcept { return std::exchange(mFd, -1); }
    void Reset(int fd = -1) noexcept {
        if (mFd >= 0) ::close(mFd);
        mFd = fd;
    }
    // Closes now and says whether the close reported an error (a write that failed late does).
    int Close() noexcept { return mFd >= 0 ? ::close(std::exchange(mFd, -1)) : 0; }

private:
    int mFd = -1;
};

}  // namespace engine
