#pragma once
// Raw TCP on 127.0.0.1 for tests that need what an HTTP library will not send: answers written
// byte for byte, and a proxy that breaks a share of the connections it carries.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace testing_support {

// Answers every request with the bytes `answer` gives for its request line ("GET /x HTTP/1.1"),
// then closes the connection. Listens from construction until destruction.
class ScriptedHttpServer {
public:
    explicit ScriptedHttpServer(std::function<std::string(const std::string& requestLine)> answer);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int Port() const;
    std::string BaseUrl() const;  // "http://127.0.0.1:PORT"

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

// Forwards connections to 127.0.0.1:`upstreamPort`. Of the connections it accepts, a share is
// reset (RST) after part of the answer, a share stalls for a while part-way and then goes on, and
// a share is cut off (a clean close) after part of the answer; the rest pass untouched. Which
// connection gets what is drawn from `seed`, so a run can be repeated.
class FaultProxy {
public:
    struct Plan {
        double resetShare = 0.1;
        double stallShare = 0.1;
        double cutShare = 0.1;
        int stallMs = 1500;
        unsigned seed = 1;
    };
    FaultProxy(int upstreamPort, Plan plan);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int Port() const;
    std::string BaseUrl() const;

    // What it did so far.
    int Connections() const;
    int Resets() const;
    int Stalls() const;
    int Cuts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> mImpl;
};

}  // namespace testing_support
