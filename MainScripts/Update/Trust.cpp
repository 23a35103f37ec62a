#include "MainScripts/Update/Trust.h"
#include "MainScripts/Update/LittleEndianInternal.h"

#include <cstring>
#include <ctime>

#include "Engine/IO/Digest.h"

namespace hotshell {

namespace {
constexpr char kConfigMagic[8] = {'H', 'S', 'C', 'F', 'G', 'S', 'G', '2'};
constexpr char kConfigContext[] = "hotshell-config-v2";  // the terminating zero is part of the message


bool Passed(std::uint64_t expires, const TrustClock& clock) { return clock.Plausible() && clock.now > expires; }
}  // namespace

std::string ExpiryText(std::uint64_t expires) {
    const auto t = static_cast<std::time_t>(std::min<std::uint64_t>(expires, 253402300799ULL));  // up to year 9999
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::optional<TrustedKeyList> CheckKeyList(const RootVersion& packaged, const KeyListDocument& document,
                                           std::string* why) {
    auto fail = [&](std::string text) -> std::optional<TrustedKeyList> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    if (const std::string problem = RoleProblem(packaged.keys); !problem.empty())
        return fail("the app's root keys cannot be used: " + problem);
    RootVersion current = packaged;
    for (const SignedRoot& next : document.roots) {
        // Versions the app already ships (or passed) are not needed; the rest come one by one.
        if (next.root.version <= current.version) continue;
        if (next.root.version != current.version + 1)
            return fail("root version " + std::to_string(next.root.version) + " does not follow root version " +
                        std::to_string(current.version));
        const std::string message = RootMessage(next.root);
        const std::size_t byOld = CountValidSignatures(current.keys, message, next.signatures);
        if (byOld < current.keys.threshold)
            return fail("root version " + std::to_string(next.root.version) + " is signed by " + std::to_string(byOld) +
                        " of the " + std::to_string(current.keys.threshold) + " keys root version " +
                        std::to_string(current.version) + " needs");
        const std::size_t byNew = CountValidSignatures(next.root.keys, message, next.signatures);
        if (byNew < next.root.keys.threshold)
            return fail("root version " + std::to_string(next.root.version) + " is signed by " + std::to_string(byNew) +
                        " of the " + std::to_string(next.root.keys.threshold) + " of its own keys it needs");
        current = next.root;
    }
    if (document.body.rootVersion != current.version)
        return fail("the key list names root version " + std::to_string(document.body.rootVersion) +
                    " but its roots reach version " + std::to_string(current.version));
    TrustedKeyList trusted{document.body, current.version, KeyListMessage(document.body)};
    const std::size_t signers = CountValidSignatures(current.keys, trusted.canonical, document.signatures);
    if (signers < current.keys.threshold)
        return fail("the key list is signed by " + std::to_string(signers) + " of the " +
                    std::to_string(current.keys.threshold) + " root keys it needs");
    return trusted;
}

std::string Trust::NoKeysReason() const {
    if (!fetchedProblem.empty()) return fetchedProblem;
    if (!heldProblem.empty()) return heldProblem;
    return "no key list";
}

Trust LoadTrust(const TrustInputs& inputs) {
    Trust trust;
    auto check = [&](const std::vector<std::uint8_t>& bytes, const char* whose,
                     std::string& problem) -> std::optional<TrustedKeyList> {
        std::string why;
        const auto doc = ParseKeyList(bytes.data(), bytes.size(), &why);
        auto trusted = doc ? CheckKeyList(inputs.packaged, *doc, &why) : std::nullopt;
        if (!trusted) problem = std::string(whose) + ": " + why;
        return trusted;
    };
    std::optional<TrustedKeyList> held, fetched;
    if (inputs.held) held = check(*inputs.held, "the kept key list", trust.heldProblem);
    if (inputs.fetched) fetched = check(*inputs.fetched, "the server's key list", trust.fetchedProblem);
    trust.keys = held;
    if (fetched && !held) {
        trust.keys = fetched;
        trust.keepFetched = true;
    } else if (fetched) {
        const KeyListBody& h = held->body;
        const KeyListBody& f = fetched->body;
        if (fetched->rootVersion < held->rootVersion)
            trust.fetchedProblem = "the server's key list is of root version " + std::to_string(fetched->rootVersion) +
                                   ", older than root version " + std::to_string(held->rootVersion) + " taken before";
        else if (f.version < h.version)
            trust.fetchedProblem = "the server's key list is version " + std::to_string(f.version) +
                                   ", older than version " + std::to_string(h.version) + " taken before";
        else if (f.version == h.version && fetched->canonical != held->canonical)
            trust.fetchedProblem = "the server's key list is version " + std::to_string(f.version) +
                                   ", taken before with other keys";
        else if (f.version > h.version) {
            trust.keys = fetched;
            trust.keepFetched = true;
        }
    }
    if (trust.keys && Passed(trust.keys->body.expires, inputs.clock))
        trust.expired = "the key list (version " + std::to_string(trust.keys->body.version) + ") expired at " +
                        ExpiryText(trust.keys->body.expires);
    return trust;
}

std::string ConfigMessage(const std::uint8_t* document, std::size_t size, std::uint64_t sequence, std::uint64_t expires) {
    const engine::Sha256Digest digest = engine::Sha256::Of(document, size);
    std::string m(kConfigContext, sizeof kConfigContext);
    std::uint8_t numbers[16];
    PutU64(numbers, sequence);
    PutU64(numbers + 8, expires);
    m.append(reinterpret_cast<const char*>(numbers), sizeof numbers);
    m.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return m;
}

std::vector<std::uint8_t> EncodeConfigSignatures(const ConfigSignatures& sigs) {
    std::vector<std::uint8_t> out(std::begin(kConfigMagic), std::end(kConfigMagic));
    out.resize(24);
    PutU64(out.data() + 8, sigs.sequence);
    PutU64(out.data() + 16, sigs.expires);
    AppendSignatureList(out, sigs.signatures);
    return out;
}

std::optional<ConfigSignatures> ParseConfigSignatures(const std::uint8_t* data, std::size_t size) {
    if (size < 24 || size > kMaxConfigSignaturesFileBytes || std::memcmp(data, kConfigMagic, sizeof kConfigMagic) != 0)
        return std::nullopt;
    ConfigSignatures sigs;
    sigs.sequence = GetU64(data + 8);
    sigs.expires = GetU64(data + 16);
    std::size_t used = 0;
    auto list = ReadSignatureList(data + 24, size - 24, &used);
    if (!list || 24 + used != size) return std::nullopt;
    sigs.signatures = std::move(*list);
    return sigs;
}

ConfigVerdict VerifyConfig(const Trust& trust, const std::vector<std::uint8_t>& document,
                           const std::optional<std::vector<std::uint8_t>>& sigsFile, const TrustClock& clock) {
    ConfigVerdict verdict;
    if (!trust.keys) {
        verdict.why = "no trusted key list (" + trust.NoKeysReason() + ")";
        return verdict;
    }
    if (!sigsFile) {
        verdict.why = "the signatures are not available";
        return verdict;
    }
    const auto sigs = ParseConfigSignatures(sigsFile->data(), sigsFile->size());
    if (!sigs) {
        verdict.why = "the signature file is malformed";
        return verdict;
    }
    const RoleKeys& keys = trust.keys->body.config;
    const std::size_t signers =
        CountValidSignatures(keys, ConfigMessage(document.data(), document.size(), sigs->sequence, sigs->expires),
                             sigs->signatures);
    if (signers < keys.threshold) {
        verdict.why = "signed by " + std::to_string(signers) + " of the " + std::to_string(keys.threshold) +
                      " configuration keys of key list version " + std::to_string(trust.keys->body.version) +
                      " it needs";
        return verdict;
    }
    verdict.verified = true;
    verdict.sequence = sigs->sequence;
    if (!trust.expired.empty())
        verdict.expired = trust.expired;
    else if (Passed(sigs->expires, clock))
        verdict.expired = "the configuration (sequence " + std::to_string(sigs->sequence) + ") expired at " +
                          ExpiryText(sigs->expires);
    return verdict;
}

std::optional<CodeKeys> CodeKeysOf(const Trust& trust) {
    if (!trust.keys) return std::nullopt;
    return CodeKeys(trust.keys->body.code);
}

}  // namespace hotshell
