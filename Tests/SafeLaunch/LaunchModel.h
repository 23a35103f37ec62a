#pragma once
// The safe-launch rules, written from what the player and the operator should see: a small model
// of one device that the guard tests drive beside the real guard.
#include <map>
#include <optional>
#include <set>
#include <string>

namespace launch_test {

struct LaunchModel {
    LaunchModel(std::string installedApp, int max) : app(std::move(installedApp)), maxFailures(max), local(app) {}

    std::string app;
    int maxFailures = 2;
    std::optional<std::string> kept, lastGood;  // downloaded code on the device
    std::string local;                          // what the code-version file names
    std::set<std::string> good, bad;
    std::map<std::string, int> failures;  // launches that never became good, per version, ever
    std::optional<std::string> launching;
    std::string entered;
    std::optional<std::string> recoveredFrom;  // given up at this start
    std::string recoveredTo;                   // and what took its place

    bool Good(const std::optional<std::string>& v) const { return v && good.count(*v) && !bad.count(*v); }
    int Failures(const std::string& v) const {
        const auto it = failures.find(v);
        return it == failures.end() ? 0 : it->second;
    }

    // The last code that ran well takes the place of the kept module, or the packaged code runs.
    void FallBack() {
        if (lastGood && !bad.count(*lastGood)) {
            kept = lastGood;
            local = *kept;
        } else {
            kept.reset();
            local = app;
        }
        lastGood.reset();
    }
    void GiveUp(const std::string& version) {
        bad.insert(version);
        good.erase(version);
        failures[version] = std::max(1, Failures(version));
        if (launching == version) launching.reset();
    }
    void Launch(const std::string& version) {
        entered = version;
        if (good.count(version)) {
            launching.reset();
            return;
        }
        ++failures[version];  // until it proves good
        launching = version;
    }
    // Gives whether the start downloads.
    bool Start(const std::string& server, const std::string& installedApp) {
        recoveredFrom.reset();
        if (installedApp != app) *this = LaunchModel(installedApp, maxFailures);  // as a fresh install
        // Counted per version, whatever ran between its launches.
        if (launching && *launching != app && Failures(*launching) >= maxFailures) {
            recoveredFrom = launching;
            GiveUp(*launching);
            FallBack();
            recoveredTo = local;
        }
        bool download = false;
        if (bad.count(server) || server == local) {
        } else if (server == app) {
            if (Good(kept)) lastGood = kept;
            kept.reset();
            local = app;
        } else if (Good(server) && lastGood == server) {
            // Taken from the device, not the server; a kept module that ran well changes places.
            lastGood = Good(kept) ? kept : std::nullopt;
            kept = server;
            local = server;
        } else {
            if (Good(kept)) lastGood = kept;
            kept = server;
            local = server;
            download = true;
        }
        Launch(local);
        return download;
    }
    void Healthy() {
        good.insert(entered);
        if (!bad.count(entered)) failures.erase(entered);
        launching.reset();
    }
    // Gives whether anything is entered instead.
    bool LoadFails() {
        if (entered == app) return false;
        GiveUp(entered);
        FallBack();
        Launch(local);
        return true;
    }
};

}  // namespace launch_test
