#pragma once
// s3rver (an S3-compatible object store, installed by scripts/install-deps.sh) as a child process
// on a loopback port, with bucket kBucket and its objects in a folder of its own. It keeps its
// objects across Restart(), as a real store does. Credentials: kAccessKey for both parts.
#include <sys/types.h>

#include <chrono>
#include <string>

#include "Tests/Support/TempDir.h"

namespace testing_support {

class S3Store {
public:
    static constexpr const char* kBucket = "hotshell";
    static constexpr const char* kAccessKey = "S3RVER";

    // `exitAfterPuts` > 0: the store kills itself once it has stored that many objects.
    explicit S3Store(int exitAfterPuts = 0);
    ~S3Store();
    S3Store(const S3Store&) = delete;
    S3Store& operator=(const S3Store&) = delete;

    // False when node or s3rver is missing or it did not come up; Failure() then says why.
    bool Running() const { return mPid > 0; }
    const std::string& Failure() const { return mFailure; }
    // Whether the process is gone within `within` (it killed itself). Its sockets close before it
    // can be reaped, so a client that saw it go may ask a moment before it has ended.
    bool EndsWithin(std::chrono::milliseconds within);
    // Stops it (KILL: nothing is flushed) and starts it again on the same port.
    bool Restart(int exitAfterPuts = 0);

    int Port() const { return mPort; }
    std::string Endpoint() const;  // "http://127.0.0.1:PORT"
    // The address of an object key: Endpoint()/kBucket/key.
    std::string ObjectUrl(const std::string& key) const;
    // Every answered request so far, one "<METHOD> <path> <status>" line each.
    std::string RequestLog() const;
    int CountRequests(const std::string& method, const std::string& path) const;

private:
    bool Start(int exitAfterPuts, std::string* why);

    TempDir mDir;
    int mPort = 0;
    pid_t mPid = -1;
    std::string mFailure;
};

}  // namespace testing_support
