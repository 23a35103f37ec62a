#include "Tests/Support/S3Store.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "Tests/Support/ChildProcess.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

std::string FindNode() {
    std::stringstream ss(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (std::string dir; std::getline(ss, dir, ':');)
        if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return dir + "/node";
    return "";
}

// Where install-deps put it; HOTSHELL_S3RVER_DIR names another copy.
std::string S3rverDir() {
    if (const char* dir = std::getenv("HOTSHELL_S3RVER_DIR"); dir && *dir) return dir;
    return HS_S3RVER_DIR;
}

}  // namespace

S3Store::S3Store(int exitAfterPuts) {
    for (int attempt = 0; attempt < 2 && !Running(); ++attempt) {
        mFailure.clear();
        Start(exitAfterPuts, &mFailure);
    }
}

S3Store::~S3Store() { StopChild(mPid, SIGTERM); }

bool S3Store::EndsWithin(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (ChildRunning(mPid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    mPid = -1;  // reaped: its number may be another process's by now
    return true;
}

bool S3Store::Restart(int exitAfterPuts) {
    StopChild(mPid, SIGKILL);
    mPid = -1;
    mFailure.clear();
    // The port was ours a moment ago; another process may take it in between, so try again.
    for (int attempt = 0; attempt < 20 && !Running(); ++attempt) {
        if (Start(exitAfterPuts, &mFailure)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

bool S3Store::Start(int exitAfterPuts, std::string* why) {
    const std::string node = FindNode();
    const std::string module = S3rverDir();
    if (node.empty()) {
        *why = "node is not installed";
        return false;
    }
    if (!std::filesystem::exists(module + "/package.json")) {
        *why = "s3rver is not installed at " + module + " (bash scripts/install-deps.sh installs it)";
        return false;
    }
    const auto portFile = mDir / "port";
    std::filesystem::remove(portFile);
    std::filesystem::create_directories(mDir / "objects");
    const pid_t pid = SpawnChild({node, HS_S3STORE_SCRIPT, module, (mDir / "objects").string(), kBucket,
                                  std::to_string(mPort), portFile.string(), (mDir / "requests.log").string(),
                                  std::to_string(exitAfterPuts)},
                                 (mDir / "store.out").string(), why);
    if (pid < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!ChildRunning(pid)) {
            *why = "s3rver exited at start-up: " + ReadFile(mDir / "store.out");
            return false;
        }
        if (std::filesystem::exists(portFile)) {
            mPort = std::atoi(ReadFile(portFile).c_str());
            mPid = pid;
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    StopChild(pid, SIGKILL);
    *why = "s3rver did not start: " + ReadFile(mDir / "store.out");
    return false;
}

std::string S3Store::Endpoint() const { return "http://127.0.0.1:" + std::to_string(mPort); }

std::string S3Store::ObjectUrl(const std::string& key) const { return Endpoint() + "/" + kBucket + "/" + key; }

std::string S3Store::RequestLog() const {
    std::error_code ec;
    return std::filesystem::exists(mDir / "requests.log", ec) ? ReadFile(mDir / "requests.log") : std::string();
}

int S3Store::CountRequests(const std::string& method, const std::string& path) const {
    std::stringstream ss(RequestLog());
    int n = 0;
    for (std::string line; std::getline(ss, line);)
        if (line.rfind(method + " " + path + " ", 0) == 0) ++n;
    return n;
}

}  // namespace testing_support
