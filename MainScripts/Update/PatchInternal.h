#pragma once
// What the patch methods share inside the shell: the wrapper around every decoder's state, and
// the varints of the byte-difference format.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Engine/Core/Api.h"
#include "MainScripts/Update/ModulePatch.h"

namespace hotshell {

// What a method's decoding state starts from: the base, the output and the limits; then how far it
// got and why it stopped. The first failure's text is the one kept.
struct HOTSHELL_TOOLS_API PatchStateBase {
    const PatchBase& base;
    PatchOutput output;
    PatchLimits limits;
    bool failed = false;
    std::string error;
    std::uint64_t patchBytes = 0;
    std::uint64_t outputBytes = 0;  // handed to the output
    // Set before Start() when the result goes into the caller's memory instead of the output.
    bool hasInto = false;
    std::span<std::uint8_t> into;
    std::size_t intoAt = 0;

    PatchStateBase(const PatchBase& b, PatchOutput o, PatchLimits l) : base(b), output(std::move(o)), limits(l) {}

    std::uint64_t PatchBytes() const noexcept { return patchBytes; }
    std::uint64_t OutputBytes() const noexcept { return outputBytes; }

    bool Fail(std::string text) {
        if (!failed) error = std::move(text);
        failed = true;
        return false;
    }

    // Hands a piece of the result to the output; what it throws or gives as its reason becomes
    // the failure.
    bool Hand(const std::uint8_t* data, std::size_t size) {
        if (hasInto) {
            if (size > into.size() - intoAt)
                return Fail("the patched module grows past the " + std::to_string(into.size()) + " bytes made room for");
            if (size > 0) std::memcpy(into.data() + intoAt, data, size);
            intoAt += size;
            return true;
        }
        std::string why;
        bool ok = false;
        try {
            ok = output(data, size, &why);
        } catch (const std::exception& e) {
            why = e.what();
        } catch (...) {
            why = "the output failed";
        }
        if (!ok) return Fail(why.empty() ? "the output refused the patched module" : why);
        return true;
    }
};

// A state gives Start(), Feed(bytes, size), Finish(), Fail(text), PatchBytes(), OutputBytes()
// and `error`. Nothing it throws leaves the wrapper: a state that cannot be made leaves none (out
// of memory), and an exception while decoding becomes the failure's text.
template <typename State>
BasicPatchDecoder<State>::BasicPatchDecoder(const PatchBase& base, PatchOutput output, PatchLimits limits) {
    try {
        mState = std::make_unique<State>(base, std::move(output), limits);
        mState->Start();
    } catch (const std::exception&) {
        mState.reset();
    }
}

template <typename State>
BasicPatchDecoder<State>::BasicPatchDecoder(const PatchBase& base, std::span<std::uint8_t> into, PatchLimits limits) {
    try {
        mState = std::make_unique<State>(base, PatchOutput{}, limits);
        mState->hasInto = true;
        mState->into = into;
        mState->Start();
    } catch (const std::exception&) {
        mState.reset();
    }
}

template <typename State>
BasicPatchDecoder<State>::~BasicPatchDecoder() = default;

template <typename State>
bool BasicPatchDecoder<State>::Feed(const void* data, std::size_t size) {
    if (!mState) return false;
    try {
        return mState->Feed(static_cast<const std::uint8_t*>(data), size);
    } catch (const std::exception& e) {
        return mState->Fail(std::string("cannot decode the patch: ") + e.what());
    }
}

template <typename State>
bool BasicPatchDecoder<State>::Finish() {
    if (!mState) return false;
    try {
        return mState->Finish();
    } catch (const std::exception& e) {
        return mState->Fail(std::string("cannot decode the patch: ") + e.what());
    }
}

template <typename State>
const std::string& BasicPatchDecoder<State>::Error() const noexcept {
    static const std::string kNoMemory = "cannot decode the patch: out of memory";
    return mState ? mState->error : kNoMemory;
}

template <typename State>
std::uint64_t BasicPatchDecoder<State>::PatchBytes() const noexcept {
    return mState ? mState->PatchBytes() : 0;
}

template <typename State>
std::uint64_t BasicPatchDecoder<State>::OutputBytes() const noexcept {
    return mState ? mState->OutputBytes() : 0;
}

inline void PutVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Reads one varint at `at` of `data`; nullopt when it runs past the end or past 64 bits.
inline std::optional<std::uint64_t> ReadVarint(const std::uint8_t* data, std::size_t size, std::size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && at < size; shift += 7) {
        const std::uint8_t b = data[at++];
        if (shift == 63 && b > 1) return std::nullopt;
        v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;
}

}  // namespace hotshell
