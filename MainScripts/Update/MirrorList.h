#pragma once
// The content servers of one configuration entry, in the order the entry lists them ("resUrls",
// the first being "resUrl"), and the one in use. A request that finds a server down moves on to
// the next; the server that answered is used for everything after it, so a pass does not try a
// dead server before each file. Once every one has failed, the next attempt starts over at the
// first (it may be back).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "Engine/Core/Api.h"

namespace hotshell {

class HOTSHELL_API MirrorList {
public:
    // A configuration lists at most this many; more are not taken.
    static constexpr std::size_t kMaxMirrors = 8;

    MirrorList() = default;
    // `bases` without a trailing '/'; a repeated one is kept once, in its first place.
    explicit MirrorList(std::vector<std::string> bases);

    const std::vector<std::string>& Bases() const noexcept { return mBases; }
    std::size_t Size() const noexcept { return mBases.size(); }
    bool Empty() const noexcept { return mBases.empty(); }
    // The server in use (0 until one after the first has answered).
    std::size_t CurrentIndex() const noexcept { return mCurrent; }
    // Its base address; empty for an empty list.
    std::string Current() const { return mBases.empty() ? std::string() : mBases[mCurrent]; }
    // `file` (a path below the base, such as "table/vantrel.1.0.1.bytes") on server `index`.
    std::string Url(std::size_t index, const std::string& file) const { return mBases.at(index) + "/" + file; }
    // The server and file that `url` names, when it lies below one of the bases.
    struct Place {
        std::size_t index = 0;
        std::string file;
    };
    std::optional<Place> Locate(const std::string& url) const;
    // The server after `index`, in the listed order, wrapping round.
    std::size_t Next(std::size_t index) const noexcept { return mBases.empty() ? 0 : (index + 1) % mBases.size(); }

    // Server `index` answered: it is used from now on.
    void Keep(std::size_t index) noexcept {
        if (index < mBases.size()) mCurrent = index;
    }
    // Every server failed: the next attempt starts at the first again.
    void StartOver() noexcept { mCurrent = 0; }

private:
    std::vector<std::string> mBases;
    std::size_t mCurrent = 0;
};

}  // namespace hotshell
