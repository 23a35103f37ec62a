#pragma once
// nginx as a real content server for tests: a child process on a free 127.0.0.1 port, with its own
// configuration, pid file, temporary folders and logs in a fresh folder, serving `root` as is
// (a file's ".zst" copy goes to a client that takes zstd, else with "gzip_static" its ".gz" copy to
// one that takes gzip, as on the guide's content server).
// It answers from construction (when Running()) until destruction, which stops it.
//
// The access log has one line per request:
//     <method> <uri> <status> <body bytes> "<Cache-Control request header, or ->"
// nginx writes the line after answering, so wait for it with WaitForAccessLog(). The same requests
// also go to a second log in nginx's own "combined" format (CombinedLogPath()), queries and all.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "Tests/Support/TempDir.h"

namespace testing_support {

class NginxServer {
public:
    // `limitRate` bytes a second at most for each answer's body (0: as fast as it goes), as
    // over a slow link.
    explicit NginxServer(std::filesystem::path root, std::uint64_t limitRate = 0);
    // A CDN edge instead: a caching proxy that fetches each path from `origin` + path (`origin`
    // ends in '/') and keeps an answer as long as its Cache-Control allows, one origin request at
    // a time per object.
    struct Edge {
        std::string origin;
    };
    explicit NginxServer(Edge edge);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // False when nginx is not installed or did not come up; Failure() then says why.
    bool Running() const { return mPid > 0; }
    const std::string& Failure() const { return mFailure; }

    int Port() const { return mPort; }
    // Whether this nginx sends ".gz" copies (it was built with the gzip_static module).
    bool GzipStatic() const { return mGzipStatic; }
    std::string BaseUrl() const;  // "http://127.0.0.1:PORT"
    std::string AccessLog() const;
    std::string CombinedLogPath() const;
    std::string ErrorLog() const;
    // Waits until the access log holds `text`; false when it still does not after `cap`.
    bool WaitForAccessLog(const std::string& text, std::chrono::milliseconds cap = std::chrono::seconds(10)) const;

    // The nginx program, or empty when none is installed.
    static std::string FindProgram();

private:
    void Launch();
    bool Start(const std::string& program, std::string* why);
    std::string Location() const;
    void Stop();

    TempDir mDir;
    std::filesystem::path mRoot;
    std::string mOrigin;
    std::uint64_t mLimitRate = 0;
    int mPort = 0;
    bool mGzipStatic = false;
    pid_t mPid = -1;
    std::string mFailure;
};

}  // namespace testing_support
