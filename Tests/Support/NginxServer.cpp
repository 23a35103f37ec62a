#include "Tests/Support/NginxServer.h"
#include "Tests/Support/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// A port that was free a moment ago; nginx may still lose it to someone else, so Start retries.
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// Paths in the configuration, quoted (built by appending: GCC 12 misreads '"' + string&&).
std::string Quote(const std::filesystem::path& p) {
    std::string out(1, '"');
    out += p.string();
    out += '"';
    return out;
}

// nginx refuses directives of modules it was built without; the temporary folders of those are
// left out of the configuration.
std::string BuildOptions(const std::string& program, const std::filesystem::path& out) {
    std::string why;
    pid_t pid = SpawnChild({program, "-V"}, out.string(), &why);
    if (pid < 0) return "";
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ReadFile(out);
}

// nginx started as root changes to its `user`; keep it the user that runs the tests, so it can
// read the test's own folders. As anyone else the directive is only noise.
std::string UserDirective() {
    if (::geteuid() != 0) return "";
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    if (!pw || !gr) return "";
    return std::string("user ") + pw->pw_name + " " + gr->gr_name + ";\n";
}

const char* kProbeAgent = "hotshell-nginx-ready-probe";

// nginx has no module that sends ".zst" copies as gzip_static sends ".gz" ones: the client's
// Accept-Encoding picks the copy's suffix (zstd unless refused with q=0), try_files takes the
// copy when it is there, and the answer then says so. An edge picks zstd, else gzip, and asks the
// origin for that copy.
const char* kCodingMaps =
    "  map $http_accept_encoding $hotshell_zst {\n"
    "    default \"\";\n"
    "    \"~*(^|,)\\s*zstd\\s*;\\s*q\\s*=\\s*0(\\.0*)?\\s*(,|$)\" \"\";\n"
    "    \"~*(^|,)\\s*zstd\\s*(;|,|$)\" .zst;\n"
    "  }\n"
    "  map $http_accept_encoding $hotshell_gz {\n"
    "    default \"\";\n"
    "    \"~*(^|,)\\s*gzip\\s*;\\s*q\\s*=\\s*0(\\.0*)?\\s*(,|$)\" \"\";\n"
    "    \"~*(^|,)\\s*gzip\\s*(;|,|$)\" .gz;\n"
    "  }\n"
    "  map $hotshell_zst$uri $hotshell_zst_sent { \"~^\\.zst/.*\\.zst$\" zstd; default \"\"; }\n"
    "  map $hotshell_zst $hotshell_copy { .zst .zst; default $hotshell_gz; }\n";

}  // namespace

std::string NginxServer::FindProgram() {
    std::vector<std::filesystem::path> dirs{"/usr/sbin", "/usr/local/sbin", "/sbin"};
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':'))
            if (!dir.empty()) dirs.emplace_back(dir);
    }
    for (const auto& dir : dirs) {
        auto p = dir / "nginx";
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return "";
}

NginxServer::NginxServer(Edge edge) : mOrigin(std::move(edge.origin)) { Launch(); }

NginxServer::NginxServer(std::filesystem::path root, std::uint64_t limitRate)
    : mRoot(std::filesystem::absolute(std::move(root))), mLimitRate(limitRate) {
    Launch();
}

void NginxServer::Launch() {
    std::string program = FindProgram();
    if (program.empty()) {
        mFailure = "nginx is not installed (scripts/install-deps.sh installs it)";
        return;
    }
    for (int attempt = 0; attempt < 3 && !Running(); ++attempt) {
        mFailure.clear();
        Start(program, &mFailure);
    }
}

NginxServer::~NginxServer() { Stop(); }

bool NginxServer::Start(const std::string& program, std::string* why) {
    mPort = FreePort();
    if (mPort == 0) {
        *why = "no free loopback port";
        return false;
    }
    const auto& dir = mDir.path();
    std::filesystem::create_directories(dir / "temp");
    const std::string options = BuildOptions(program, dir / "nginx-V.out");
    // The packer's ".gz" copies go out as they are to a client that takes gzip, as on a real
    // content server; an nginx built without the module sends every file plain.
    mGzipStatic = options.find("--with-http_gzip_static_module") != std::string::npos;
    const std::string gzipStatic = mGzipStatic ? "  gzip_static on;\n" : "";
    auto tempPath = [&](const char* module, const char* directive, const char* name) {
        if (options.find(std::string("--without-http_") + module + "_module") != std::string::npos) return std::string();
        return std::string("  ") + directive + " " + Quote(dir / "temp" / name) + ";\n";
    };

    std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
    conf << "daemon off;\n"
         << "master_process off;\n"
         << "worker_processes 1;\n"
         << UserDirective()
         << "pid " << Quote(dir / "nginx.pid") << ";\n"
         << "lock_file " << Quote(dir / "nginx.lock") << ";\n"
         << "error_log " << Quote(dir / "error.log") << " info;\n"
         << "events { worker_connections 1024; }\n"  // a hundred clients at once, and their reconnects
         << "http {\n"
         << "  log_format hotshell '$request_method $hotshell_path $status $body_bytes_sent \"$http_cache_control\"';\n"
         << "  map $http_user_agent $hotshell_logged { \"" << kProbeAgent << "\" 0; default 1; }\n"
         << "  access_log " << Quote(dir / "access.log") << " hotshell if=$hotshell_logged;\n"
         << "  access_log " << Quote(dir / "combined.log") << " combined if=$hotshell_logged;\n"
         << "  client_body_temp_path " << Quote(dir / "temp" / "body") << ";\n"
         << tempPath("proxy", "proxy_temp_path", "proxy") << tempPath("fastcgi", "fastcgi_temp_path", "fastcgi")
         << tempPath("uwsgi", "uwsgi_temp_path", "uwsgi") << tempPath("scgi", "scgi_temp_path", "scgi")
         << "  types { application/json json; image/png png; text/plain txt; }\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << (mLimitRate > 0 ? "  limit_rate " + std::to_string(mLimitRate) + ";\n" : std::string())
         << (mOrigin.empty() ? std::string()
                             : "  proxy_cache_path " + Quote(dir / "cache") + " levels=1 keys_zone=edge:4m inactive=1d;\n")
         << gzipStatic
         << kCodingMaps
         << "  server {\n"
         << "    listen 127.0.0.1:" << mPort << ";\n"
         << "    server_name localhost;\n"
         // The path as asked for: try_files turns $uri into the copy's.
         << "    set $hotshell_path $uri;\n"
         << Location()
         << "  }\n"
         << "}\n";
    conf.close();
    if (!conf) {
        *why = "cannot write the nginx configuration";
        return false;
    }

    // Its own output goes to a file beside the logs, so a failure can be shown.
    const std::filesystem::path out = dir / "nginx.out";
    pid_t pid = SpawnChild({program, "-p", dir.string() + "/", "-c", (dir / "nginx.conf").string(), "-e",
                       (dir / "error.log").string()},
                      out.string(), why);
    if (pid < 0) return false;
    mPid = pid;

    // Up once it answers HTTP; the probe is kept out of the access log.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            *why = "nginx exited at start-up: " + ReadFile(out) + ReadFile(dir / "error.log");
            return false;
        }
        httplib::Client probe("127.0.0.1", mPort);
        probe.set_connection_timeout(0, 200000);
        probe.set_read_timeout(1, 0);
        if (probe.Head("/", {{"User-Agent", kProbeAgent}})) return true;
        std::this_thread::sleep_for(20ms);
    }
    Stop();
    *why = "nginx did not answer on port " + std::to_string(mPort) + ": " + ReadFile(dir / "error.log");
    return false;
}

// Files below the root, or for an edge the origin's answers through the cache: kept for what
// their Cache-Control says and no more (nothing is cached that does not say), and a miss fetched
// once while the other requests for it wait. A copy that has expired is fetched once too, as a CDN
// collapses its requests: the request that finds it expired waits for the origin, the others meanwhile
// get the copy they would have got a moment before (without this every one of them goes to the
// origin, and a hundred devices at once cost it a request each whenever the configuration expires). A stale copy is fetched again whole rather than
// revalidated: s3rver answers 304 by If-Modified-Since alone, though the ETag differs, for an
// object replaced within the second.
std::string NginxServer::Location() const {
    if (mOrigin.empty())
        return "    root " + Quote(mRoot) + ";\n"
               "    location / {\n"
               "      try_files $uri$hotshell_zst $uri =404;\n"
               "      add_header Content-Encoding $hotshell_zst_sent;\n"
               "      add_header Vary Accept-Encoding;\n"
               "    }\n"
               // The copies go out only in place of their file.
               "    location ~ \"\\.(gz|zst)$\" { return 404; }\n";
    // A module's coded copy is its own object at the origin ("<key>.zst", "<key>.gz", stored with
    // its Content-Encoding), cached apart from the file under a key that names the copy; where the
    // origin has none, the file itself.
    std::string origin = mOrigin;
    if (origin.ends_with('/')) origin.pop_back();
    return "    location ~ \"^/table/[^/]+\\.bytes$\" {\n"
           "      proxy_pass " + origin + "$uri$hotshell_copy;\n"
           "      proxy_cache edge;\n"
           "      proxy_cache_key $uri$hotshell_copy;\n"
           "      proxy_cache_lock on;\n"
           "      proxy_cache_use_stale updating;\n"
           "      proxy_intercept_errors on;\n"
           "      error_page 403 404 = @plain;\n"
           "      add_header X-Edge-Cache $upstream_cache_status;\n"
           "      add_header Vary Accept-Encoding;\n"
           "    }\n"
           "    location @plain {\n"
           "      proxy_pass " + origin + "$uri;\n"
           "      proxy_cache edge;\n"
           "      proxy_cache_key $uri;\n"
           "      proxy_cache_lock on;\n"
           "      proxy_cache_use_stale updating;\n"
           "      add_header X-Edge-Cache $upstream_cache_status;\n"
           "      add_header Vary Accept-Encoding;\n"
           "    }\n"
           "    location / {\n"
           "      proxy_pass " + mOrigin + ";\n"
           "      proxy_cache edge;\n"
           "      proxy_cache_lock on;\n"
           "      proxy_cache_use_stale updating;\n"

           "      add_header X-Edge-Cache $upstream_cache_status;\n"
           "    }\n";
}

void NginxServer::Stop() {
    // TERM is nginx's fast shutdown; a server that hangs is killed after a while.
    StopChild(mPid, SIGTERM);
    mPid = -1;
}

std::string NginxServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(mPort); }

std::string NginxServer::AccessLog() const { return ReadFile(mDir / "access.log"); }

std::string NginxServer::CombinedLogPath() const { return (mDir / "combined.log").string(); }

std::string NginxServer::ErrorLog() const { return ReadFile(mDir / "error.log"); }

bool NginxServer::WaitForAccessLog(const std::string& text, std::chrono::milliseconds cap) const {
    const auto deadline = std::chrono::steady_clock::now() + cap;
    for (;;) {
        if (AccessLog().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace testing_support
