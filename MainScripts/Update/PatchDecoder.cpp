#include "MainScripts/Update/PatchDecoder.h"

#include <zstd.h>

#include <cstring>
#include <span>
#include <utility>
#include <variant>

#include "MainScripts/Update/ByteDiffPatch.h"
#include "MainScripts/Update/PatchInternal.h"

namespace hotshell {

std::string_view PatchMethodName(PatchMethod method) noexcept {
    switch (method) {
    case PatchMethod::ReferencePrefix: return "prefix";
    case PatchMethod::ByteDiff: return "bytediff";
    case PatchMethod::InPlace: return "inplace";
    }
    return "?";
}

std::optional<PatchMethod> ParsePatchMethod(std::string_view name) noexcept {
    for (const PatchMethod m : kPatchMethods)
        if (PatchMethodName(m) == name) return m;
    return std::nullopt;
}

std::optional<PatchMethod> PatchMethodOf(const void* patch, std::size_t size) noexcept {
    static constexpr std::uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    if (size < 4) return std::nullopt;
    if (std::memcmp(patch, kZstdMagic, 4) == 0) return PatchMethod::ReferencePrefix;
    if (IsByteDiffPatch(patch, size))
        return size >= 6 && static_cast<const std::uint8_t*>(patch)[5] == 2 ? PatchMethod::InPlace : PatchMethod::ByteDiff;
    return std::nullopt;
}

std::optional<std::uint64_t> PatchResultSize(const void* patch, std::size_t size) noexcept {
    const auto method = PatchMethodOf(patch, size);
    if (!method) return std::nullopt;
    switch (*method) {
    case PatchMethod::ReferencePrefix: {
        const unsigned long long n = ZSTD_getFrameContentSize(patch, size);
        if (n == ZSTD_CONTENTSIZE_ERROR || n == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
        return n;
    }
    case PatchMethod::ByteDiff:
    case PatchMethod::InPlace: {
        const auto header = ParseByteDiffHeader(patch, size);
        if (!header) return std::nullopt;
        return header->resultSize;
    }
    }
    return std::nullopt;
}

struct PatchDecoderState {
    const PatchBase& base;
    PatchOutput output;
    PatchLimits limits;
    std::uint8_t first[4]{};
    std::size_t firstSize = 0;
    std::variant<std::monostate, std::unique_ptr<ModulePatchDecoder>, std::unique_ptr<ByteDiffPatchDecoder>> decoder;
    std::optional<PatchMethod> method;
    std::string error;
    bool failed = false;
    bool hasInto = false;  // set before Start(), as a method's state has it
    std::span<std::uint8_t> into;

    PatchDecoderState(const PatchBase& b, PatchOutput o, PatchLimits l) : base(b), output(std::move(o)), limits(l) {}

    // The method's decoder is made once the first bytes say which.
    void Start() {}

    bool Fail(std::string text) {
        if (!failed) error = std::move(text);
        failed = true;
        return false;
    }

    template <typename F>
    auto Visit(F&& f) const {
        if (auto* d = std::get_if<1>(&decoder)) return f(**d);
        return f(*std::get<2>(decoder));
    }

    bool Pass(const void* data, std::size_t size) {
        return Visit([&](auto& d) { return d.Feed(data, size) || Fail(Why(d)); });
    }
    static std::string Why(const auto& d) { return d.Error().empty() ? "cannot decode the patch" : d.Error(); }

    bool Feed(const std::uint8_t* data, std::size_t size) {
        if (failed) return false;
        if (!std::holds_alternative<std::monostate>(decoder)) return Pass(data, size);
        while (size > 0 && firstSize < 4) {
            first[firstSize++] = *data++;
            --size;
        }
        if (firstSize < 4) return true;
        method = PatchMethodOf(first, 4);
        if (!method) return Fail("not a patch: it starts as no patch method this shell knows");
        if (*method == PatchMethod::ReferencePrefix)
            decoder = hasInto ? std::make_unique<ModulePatchDecoder>(base, into, limits)
                              : std::make_unique<ModulePatchDecoder>(base, output, limits);
        else
            decoder = hasInto ? std::make_unique<ByteDiffPatchDecoder>(base, into, limits)
                              : std::make_unique<ByteDiffPatchDecoder>(base, output, limits);
        return Pass(first, 4) && (size == 0 || Pass(data, size));
    }

    bool Finish() {
        if (failed) return false;
        if (std::holds_alternative<std::monostate>(decoder))
            return Fail(firstSize == 0 ? "the patch is empty" : "the patch is cut short inside its header");
        if (!Visit([&](auto& d) { return d.Finish() || Fail(Why(d)); })) return false;
        if (hasInto && OutputBytes() != into.size())
            return Fail("the patch makes " + std::to_string(OutputBytes()) + " bytes, not the " +
                        std::to_string(into.size()) + " made room for");
        return true;
    }

    std::uint64_t PatchBytes() const noexcept {
        if (std::holds_alternative<std::monostate>(decoder)) return firstSize;
        return Visit([](auto& d) { return d.PatchBytes(); });
    }

    std::uint64_t OutputBytes() const noexcept {
        if (std::holds_alternative<std::monostate>(decoder)) return 0;
        return Visit([](auto& d) { return d.OutputBytes(); });
    }
};

template class BasicPatchDecoder<PatchDecoderState>;

std::optional<PatchMethod> PatchDecoder::Method() const noexcept {
    if (!mState) return std::nullopt;
    if (const auto* d = std::get_if<2>(&mState->decoder); d && (*d)->Method() == 2) return PatchMethod::InPlace;
    return mState->method;
}

std::optional<engine::Sha256Digest> PatchDecoder::ResultSha256() const noexcept {
    if (!mState) return std::nullopt;
    if (const auto* d = std::get_if<2>(&mState->decoder)) return (*d)->ResultSha256();
    return std::nullopt;
}

bool ApplyPatch(const PatchBase& base, const void* patch, std::size_t patchSize, const PatchOutput& output,
                const PatchLimits& limits, std::string* error) {
    PatchDecoder decoder(base, output, limits);
    if (decoder.Feed(patch, patchSize) && decoder.Finish()) return true;
    if (error) *error = decoder.Error();
    return false;
}

}  // namespace hotshell
