#include "Apps/hotshell-pack/Publish.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine/IO/Files.h"
#include "Apps/hotshell-pack/ContentCheck.h"
#include "MainScripts/Update/ContentLayout.h"
#include "MainScripts/Update/PatchIndex.h"
#include "MainScripts/Update/Precompression.h"

namespace hotshell::pack {

namespace {

namespace fs = std::filesystem;

struct PublishOptions {
    std::string content, app, to, endpoint, region;
    bool force = false, dryRun = false, json = false;
    int configMaxAge = 60;
};

[[noreturn]] void Fail(const std::string& text) { throw std::runtime_error(text); }

// The key list is published beside the configuration; everything else the shell fetches is what
// `serve` hands out.
bool IsKeyList(const std::string& relative) { return relative == "keys.json" || relative == "keys.json.sig"; }
bool IsPublishable(const std::string& relative) { return IsKeyList(relative) || IsContentPath("/" + relative); }
// A patch index gains entries when patches from more versions are published to the same one, and
// a module's signatures that name their keys are signed anew when the release keys change: both
// are cached as briefly as the configuration.
bool IsPatchIndex(const std::string& relative) { return relative.ends_with(std::string(".from/") + kPatchIndexName); }
bool IsImmutable(const std::string& relative) {
    return relative.starts_with("table/") && !IsPatchIndex(relative) && !relative.ends_with(".sigs");
}

// Where an object goes in the upload: versioned files first, so that whatever configuration is
// up points at files that are all there, then the key list, the configuration's signature and the
// configuration itself last.
int UploadRank(const std::string& r) {
    // A module's coded copies go up right after it (named after it, they sort after it).
    if (IsImmutable(r))
        return r.ends_with(".bytes") || r.ends_with(".bytes.zst") || r.ends_with(".bytes.gz") ? 0
               : r.ends_with(".patch")                                                          ? 1
                                                                                                : 2;
    // After every patch it may list.
    if (IsPatchIndex(r)) return 3;
    if (r.ends_with(".png")) return 4;
    if (r == "keys.json.sig") return 5;
    if (r == "keys.json") return 6;
    return r.ends_with(".sig") || r.ends_with(".sigs") ? 7 : 8;
}

struct Credentials {
    std::string id, secret, token;
    ~Credentials() {
        for (std::string* s : {&id, &secret, &token}) sodium_memzero(s->data(), s->size());
    }
};

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string Trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The environment first, then the shared credentials file's profile, as the store's own tools do.
void LoadCredentials(Credentials& c) {
    c.id = Env("AWS_ACCESS_KEY_ID");
    c.secret = Env("AWS_SECRET_ACCESS_KEY");
    if (!c.id.empty() && !c.secret.empty()) {
        c.token = Env("AWS_SESSION_TOKEN");
        return;
    }
    c.id.clear();
    c.secret.clear();
    std::string file = Env("AWS_SHARED_CREDENTIALS_FILE");
    if (file.empty() && !Env("HOME").empty()) file = Env("HOME") + "/.aws/credentials";
    const std::string profile = Env("AWS_PROFILE").empty() ? "default" : Env("AWS_PROFILE");
    std::ifstream in(file);
    std::string line, section;
    while (in && std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = Trim(line.substr(1, line.size() - 2));
            continue;
        }
        const auto eq = line.find('=');
        if (section != profile || eq == std::string::npos) continue;
        const std::string name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (name == "aws_access_key_id") c.id = value;
        else if (name == "aws_secret_access_key") c.secret = value;
        else if (name == "aws_session_token") c.token = value;
        sodium_memzero(line.data(), line.size());
    }
    if (c.id.empty() || c.secret.empty())
        Fail("no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give profile '" + profile +
             "' in the shared credentials file (" + (file.empty() ? "~/.aws/credentials" : file) + ")");
    // A header value ends at a line end: a token with one would add headers of its own.
    for (const std::string* s : {&c.id, &c.secret, &c.token})
        if (s->find_first_of("\r\n") != std::string::npos) Fail("the credentials hold a line end");
}

// The two digests of an object: SHA-256 (kept in its metadata) and MD5 (a single-part ETag, and
// Content-MD5, which the store checks the body against).
struct Digest {
    std::string sha256, md5Hex, md5Base64;
    std::uint64_t size = 0;
};

std::string Hex(const unsigned char* p, std::size_t n) {
    std::string out(n * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), p, n);
    out.pop_back();
    return out;
}

Digest DigestOf(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free),
        md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || !md5 || !EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) ||
        !EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr))
        Fail("cannot start the digests");
    Digest d;
    std::vector<unsigned char> buf(1 << 20);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0) Fail("cannot read a content file");
        if (n == 0) break;
        EVP_DigestUpdate(sha.get(), buf.data(), static_cast<std::size_t>(n));
        EVP_DigestUpdate(md5.get(), buf.data(), static_cast<std::size_t>(n));
        at += n;
        d.size += static_cast<std::uint64_t>(n);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha.get(), out, &len);
    d.sha256 = Hex(out, len);
    EVP_DigestFinal_ex(md5.get(), out, &len);
    d.md5Hex = Hex(out, len);
    std::string b64(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), out, len, sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();
    d.md5Base64 = b64;
    return d;
}

// Where the objects go: "s3://BUCKET/PREFIX" on an endpoint (path-style) or on the store's own
// regional address.
struct Target {
    std::string bucket, prefix, base;  // base: the address the object keys follow, ending in '/'
};

bool IsPlainPart(const std::string& part) {
    if (part.empty() || part == "." || part == "..") return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

Target ParseTarget(const PublishOptions& o, const std::string& region) {
    if (!o.to.starts_with("s3://")) Fail("--to takes s3://BUCKET/PREFIX, not '" + o.to + "'");
    std::string rest = o.to.substr(5);
    while (rest.ends_with('/')) rest.pop_back();
    Target t;
    const auto slash = rest.find('/');
    t.bucket = rest.substr(0, slash);
    if (slash != std::string::npos) t.prefix = rest.substr(slash + 1);
    const bool bucketOk = t.bucket.size() >= 3 && t.bucket.size() <= 63 &&
                          std::all_of(t.bucket.begin(), t.bucket.end(), [](char c) {
                              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
                          });
    if (!bucketOk) Fail("'" + t.bucket + "' is not a bucket name (3 to 63 of a-z, 0-9, '.', '-')");
    for (std::size_t at = 0; !t.prefix.empty() && at <= t.prefix.size();) {
        const auto end = std::min(t.prefix.find('/', at), t.prefix.size());
        if (!IsPlainPart(t.prefix.substr(at, end - at)))
            Fail("the prefix '" + t.prefix + "' takes folder names of letters, digits, '.', '_', '-'");
        at = end + 1;
    }
    const std::string keyStart = t.prefix.empty() ? "" : t.prefix + "/";
    if (!o.endpoint.empty()) {
        if (!o.endpoint.starts_with("http://") && !o.endpoint.starts_with("https://"))
            Fail("--endpoint takes an http or https address, not '" + o.endpoint + "'");
        if (o.endpoint.find_first_of("?# \r\n\t") != std::string::npos) Fail("--endpoint takes a plain address");
        std::string e = o.endpoint;
        while (e.ends_with('/')) e.pop_back();
        t.base = e + "/" + t.bucket + "/" + keyStart;
    } else if (t.bucket.find('.') != std::string::npos) {
        // A dotted bucket does not match the store's certificate as a host name.
        t.base = "https://s3." + region + ".amazonaws.com/" + t.bucket + "/" + keyStart;
    } else {
        t.base = "https://" + t.bucket + ".s3." + region + ".amazonaws.com/" + keyStart;
    }
    return t;
}

// One object of the content folder and what the publish does with it.
struct Item {
    std::string relative;
    std::string coding;  // a module's coded copy: its Content-Encoding ("zstd", "gzip")
    std::string cacheControl;
    Digest digest;
    std::string action;  // "upload" (new), "replace", "headers" (same bytes, other headers), "skip", "refuse"
    std::string why;
};

// The answer to a request: status, and the headers the comparison needs (lower-case names).
struct Answer {
    long status = 0;
    std::string etag, sha256, cacheControl, contentType, contentEncoding, errorCode;
};

class Store {
public:
    Store(const Target& t, const std::string& region, const Credentials& c) : mTarget(t), mCredentials(c) {
        mCurl = curl_easy_init();
        if (!mCurl) Fail("cannot start libcurl");
        mSigV4 = "aws:amz:" + region + ":s3";
    }
    ~Store() { curl_easy_cleanup(mCurl); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Answer Head(const std::string& relative) { return Request(relative, nullptr, nullptr); }

    Answer Put(const Item& item, int fd) { return Request(item.relative, &item, &fd); }

private:
    struct Upload {
        int fd;
        off_t at;
    };

    static std::size_t Header(char* p, std::size_t size, std::size_t n, void* user) {
        auto* a = static_cast<Answer*>(user);
        std::string line(p, size * n);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            const std::string value = Trim(line.substr(colon + 1));
            if (name == "etag") a->etag = value;
            else if (name == "x-amz-meta-sha256") a->sha256 = value;
            else if (name == "cache-control") a->cacheControl = value;
            else if (name == "content-type") a->contentType = value;
            else if (name == "content-encoding") a->contentEncoding = value;
        }
        return size * n;
    }
    // Only the error's code is kept (a bounded, plain word): the rest of an error document may
    // repeat the request's signing details.
    static std::size_t Body(char* p, std::size_t size, std::size_t n, void* user) {
        auto* body = static_cast<std::string*>(user);
        if (body->size() < 64 * 1024) body->append(p, std::min(size * n, 64 * 1024 - body->size()));
        return size * n;
    }
    static std::size_t Read(char* p, std::size_t size, std::size_t n, void* user) {
        auto* u = static_cast<Upload*>(user);
        const ssize_t got = ::pread(u->fd, p, size * n, u->at);
        if (got < 0) return CURL_READFUNC_ABORT;
        u->at += got;
        return static_cast<std::size_t>(got);
    }

    Answer Request(const std::string& relative, const Item* item, const int* fd) {
        curl_easy_reset(mCurl);
        Answer a;
        std::string body;
        Upload upload{fd ? *fd : -1, 0};
        const std::string url = mTarget.base + relative;
        curl_slist* headers = nullptr;
        auto add = [&headers](const std::string& h) { headers = curl_slist_append(headers, h.c_str()); };
        // The store wants the body's digest among the signed headers; an empty body's for a HEAD.
        static const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        add("x-amz-content-sha256: " + (item ? item->digest.sha256 : kEmptySha256));
        std::string tokenHeader;
        if (!mCredentials.token.empty()) {
            tokenHeader = "x-amz-security-token: " + mCredentials.token;
            add(tokenHeader);
            sodium_memzero(tokenHeader.data(), tokenHeader.size());
        }
        curl_easy_setopt(mCurl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(mCurl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(mCurl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(mCurl, CURLOPT_CONNECTTIMEOUT, 20L);
        // A stalled store ends the run (which a second run then completes), not hangs it.
        curl_easy_setopt(mCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(mCurl, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(mCurl, CURLOPT_AWS_SIGV4, mSigV4.c_str());
        curl_easy_setopt(mCurl, CURLOPT_USERNAME, mCredentials.id.c_str());
        curl_easy_setopt(mCurl, CURLOPT_PASSWORD, mCredentials.secret.c_str());
        curl_easy_setopt(mCurl, CURLOPT_HEADERFUNCTION, &Store::Header);
        curl_easy_setopt(mCurl, CURLOPT_HEADERDATA, &a);
        curl_easy_setopt(mCurl, CURLOPT_WRITEFUNCTION, &Store::Body);
        curl_easy_setopt(mCurl, CURLOPT_WRITEDATA, &body);
        if (item) {
            add("Content-Type: " + std::string(ContentTypeFor(relative)));
            if (!item->coding.empty()) add("Content-Encoding: " + item->coding);
            add("Cache-Control: " + item->cacheControl);
            add("Content-MD5: " + item->digest.md5Base64);
            add("x-amz-meta-sha256: " + item->digest.sha256);
            add("Expect:");  // small objects go at once, without waiting for a 100 Continue
            curl_easy_setopt(mCurl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(mCurl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(item->digest.size));
            curl_easy_setopt(mCurl, CURLOPT_READFUNCTION, &Store::Read);
            curl_easy_setopt(mCurl, CURLOPT_READDATA, &upload);
        } else {
            curl_easy_setopt(mCurl, CURLOPT_NOBODY, 1L);
        }
        curl_easy_setopt(mCurl, CURLOPT_HTTPHEADER, headers);
        const CURLcode rc = curl_easy_perform(mCurl);
        curl_slist_free_all(headers);
        curl_easy_setopt(mCurl, CURLOPT_PASSWORD, "");
        if (rc != CURLE_OK) Fail(relative + ": the store did not answer (" + curl_easy_strerror(rc) + ")");
        curl_easy_getinfo(mCurl, CURLINFO_RESPONSE_CODE, &a.status);
        const auto start = body.find("<Code>");
        const auto end = body.find("</Code>");
        if (start != std::string::npos && end != std::string::npos && end > start + 6) {
            a.errorCode = body.substr(start + 6, std::min<std::size_t>(end - start - 6, 64));
            if (!std::all_of(a.errorCode.begin(), a.errorCode.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
                a.errorCode.clear();
        }
        return a;
    }

    Target mTarget;
    const Credentials& mCredentials;
    std::string mSigV4;
    CURL* mCurl = nullptr;
};

std::string Refusal(const Answer& a) {
    return "HTTP " + std::to_string(a.status) + (a.errorCode.empty() ? "" : " " + a.errorCode);
}

// A module's coded copy beside it ("table/X.bytes.zst", "table/X.bytes.gz"): the Content-Encoding it
// is stored with, else empty. A store cannot choose a copy by the client's Accept-Encoding; an
// edge in front of it can (the guide shows one), and asks for "<key>.zst" itself.
std::string CopyCoding(const std::string& relative) {
    for (const auto& [suffix, coding] : {std::pair{".zst", "zstd"}, std::pair{".gz", "gzip"}}) {
        if (!relative.ends_with(suffix)) continue;
        const std::string file = relative.substr(0, relative.size() - std::strlen(suffix));
        return file.ends_with(".bytes") && IsContentPath("/" + file) ? coding : "";
    }
    return "";
}

// The content files of the folder: regular files only, never through a link, in upload order.
std::vector<Item> ListContent(const std::string& dir) {
    std::vector<Item> items;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc) || it->is_symlink(typeEc)) continue;
        const std::string relative = fs::relative(it->path(), dir, typeEc).generic_string();
        if (typeEc) continue;
        if (const std::string coding = CopyCoding(relative); !coding.empty()) {
            items.push_back({relative, coding, "", {}, "", ""});
            continue;
        }
        if (!IsPublishable(relative)) continue;
        items.push_back({relative, "", "", {}, "", ""});
    }
    if (ec) Fail("cannot read " + dir + ": " + ec.message());
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        const int ra = UploadRank(a.relative), rb = UploadRank(b.relative);
        return ra != rb ? ra < rb : a.relative < b.relative;
    });
    return items;
}

struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

int Publish(const PublishOptions& o) {
    if (!fs::is_directory(o.content)) Fail(o.content + " is not a folder");
    if (const std::string key = FindSecretKeyFile(o.content); !key.empty())
        Fail("refusing to publish " + o.content + ": it holds the signing secret " + key + "; keep keys elsewhere");
    std::string region = o.region;
    if (region.empty()) region = Env("AWS_REGION");
    if (region.empty()) region = Env("AWS_DEFAULT_REGION");
    if (region.empty()) region = "us-east-1";
    if (region.size() > 40 || region.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        Fail("'" + region + "' is not a region name");
    const Target target = ParseTarget(o, region);
    Credentials credentials;
    LoadCredentials(credentials);
    Store store(target, region, credentials);

    // What goes up must boot the app: the same check as `verify`, before the store is asked anything.
    VerifyContext check;
    check.content = o.content;
    check.app = o.app;
    check.config = fs::path(o.content) / "config.txt";
    if (const Problems problems = Verify(check); !problems.empty()) {
        for (const auto& p : problems) std::cerr << "problem: " << Describe(p) << "\n";
        Fail("refusing to publish " + o.content + ": " + std::to_string(problems.size()) + " problem" +
             (problems.size() == 1 ? "" : "s") + " (as `verify` finds them); it would not boot the app in " + o.app);
    }

    std::vector<Item> items = ListContent(o.content);
    if (items.empty()) Fail(o.content + " holds no content files");
    // The whole plan first: a refusal stops the run before anything is uploaded.
    bool refused = false;
    for (Item& item : items) {
        OpenFile f;
        std::string why;
        f.fd = engine::files::OpenRegularFileBeneath(o.content, item.relative, &why);
        if (f.fd < 0) Fail("cannot open " + item.relative + ": " + why);
        item.digest = DigestOf(f.fd);
        item.cacheControl = CacheControlFor(item.relative, o.configMaxAge);
        if (!item.coding.empty()) {
            // A copy is served in place of its module: never one that is not exactly it.
            const std::string file = item.relative.substr(0, item.relative.rfind('.'));
            if (!fs::exists(fs::path(o.content) / file)) {
                item.action = "refuse";
                item.why = "a copy of " + file + ", which is not in the folder";
                refused = true;
                continue;
            }
            std::string why;
            if (!hotshell::CopyDecodesTo((fs::path(o.content) / item.relative).string(), (fs::path(o.content) / file).string(), &why)) {
                item.action = "refuse";
                item.why = "not a copy of " + file + " (" + why.substr(why.find(": ") + 2) +
                           "); `hotshell-pack content` writes the copies anew";
                refused = true;
                continue;
            }
        }
        const Answer a = store.Head(item.relative);
        if (a.status == 404) {
            item.action = "upload";
            continue;
        }
        if (a.status != 200)
            Fail(item.relative + ": the store refused to look (" + Refusal(a) + ")" +
                 (a.status == 403 ? "; check the credentials, and that they may list the bucket (else a missing "
                                    "object is a 403 too)"
                                  : ""));
        std::string etag = a.etag;
        if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
        // Other bytes under a published version are refused, but not for a copy: checked above to
        // decode to its module, it may differ in its coded bytes only (another compressor's
        // build), and replaces the stored one.
        const bool same = !a.sha256.empty() ? a.sha256 == item.digest.sha256 : etag == item.digest.md5Hex;
        if (same) {
            item.action = a.cacheControl == item.cacheControl && a.contentType == ContentTypeFor(item.relative) &&
                                  a.contentEncoding == item.coding
                              ? "skip"
                              : "headers";
        } else if (IsImmutable(item.relative) && item.coding.empty() && !o.force) {
            item.action = "refuse";
            item.why = "other bytes are published under this version (--force replaces them; caches keep the old)";
            refused = true;
        } else {
            item.action = "replace";
        }
    }

    std::size_t uploaded = 0, toUpload = 0;
    auto report = [&](const std::string& failure) {
        if (!o.json) return;
        nlohmann::json objects = nlohmann::json::array();
        for (const Item& item : items) {
            nlohmann::json j = {{"key", item.relative},         {"action", item.action},
                                {"bytes", item.digest.size},    {"sha256", item.digest.sha256},
                                {"cacheControl", item.cacheControl},
                                {"contentType", ContentTypeFor(item.relative)}};
            if (!item.coding.empty()) j["contentEncoding"] = item.coding;
            if (!item.why.empty()) j["why"] = item.why;
            objects.push_back(j);
        }
        nlohmann::json out = {{"to", o.to}, {"dryRun", o.dryRun}, {"objects", objects},
                              {"changes", toUpload},  {"uploaded", uploaded}};
        if (!failure.empty()) out["failure"] = failure;
        std::cout << out.dump(2) << "\n";
    };
    for (const Item& item : items)
        if (item.action != "skip" && item.action != "refuse") ++toUpload;
    if (refused) {
        report("refused");
        std::string names;
        for (const Item& item : items)
            if (item.action == "refuse") names += (names.empty() ? "" : ", ") + item.relative;
        Fail("refusing to replace " + names + ": other bytes are published under that version (--force replaces them)");
    }
    if (!o.json)
        for (const Item& item : items)
            if (item.action != "skip" || o.dryRun)
                std::cout << (o.dryRun ? "would " : "") << item.action << " " << item.relative << " ("
                          << item.digest.size << " bytes)\n";
    if (o.dryRun) {
        report("");
        if (!o.json) std::cout << toUpload << " of " << items.size() << " objects would change\n";
        return 0;
    }
    // In order, and stopping at the first failure: what is not up yet is never named by what is.
    for (const Item& item : items) {
        if (item.action == "skip") continue;
        OpenFile f;
        std::string why;
        f.fd = engine::files::OpenRegularFileBeneath(o.content, item.relative, &why);
        if (f.fd < 0) Fail("cannot open " + item.relative + ": " + why);
        struct stat st {};
        if (::fstat(f.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != item.digest.size)
            Fail(item.relative + " changed while publishing; run again");
        Answer a;
        try {
            a = store.Put(item, f.fd);
        } catch (const std::runtime_error& e) {
            report(e.what());
            throw;
        }
        if (a.status != 200) {
            const std::string failure = item.relative + ": the store refused the upload (" + Refusal(a) + ")";
            report(failure);
            Fail(failure + "; " + std::to_string(uploaded) + " uploaded, run again to complete");
        }
        ++uploaded;
    }
    report("");
    if (!o.json)
        std::cout << "published " << o.content << " to " << o.to << ": " << uploaded << " uploaded, "
                  << items.size() - uploaded << " already there\n";
    return 0;
}

}  // namespace

std::string CacheControlFor(const std::string& relative, int mutableMaxAge) {
    if (IsImmutable(relative)) return kImmutableCacheControl;
    if (mutableMaxAge == 60) return kMutableCacheControl;
    return "public, max-age=" + std::to_string(std::clamp(mutableMaxAge, 0, 60)) + ", must-revalidate";
}

const char* ContentTypeFor(const std::string& relative) {
    if (relative.ends_with(".txt")) return "text/plain";
    if (relative.ends_with(".png")) return "image/png";
    if (relative.ends_with(".json")) return "application/json";
    return "application/octet-stream";
}

void AddPublishCommand(CLI::App& cli, std::function<int()>& run, const std::string& footer) {
    static PublishOptions o;
    CLI::App* c = cli.add_subcommand("publish", "upload a content folder to an S3-compatible store");
    c->footer(
        "Uploads the content files of DIR (what `serve` hands out, and keys.json) to s3://BUCKET/PREFIX: modules\n"
        "(each with its .zst and .gz copies, stored with Content-Encoding zstd and gzip for an edge that picks\n"
        "one by Accept-Encoding; a copy that does not decode to its module is refused), patches and their\n"
        "signatures first, the key list next, the configuration's signature and the\n"
        "configuration last, so every state of the store boots. Modules, patches and signatures get\n"
        "Cache-Control \"public, max-age=31536000, immutable\", the rest \"public, max-age=60, must-revalidate\".\n"
        "An object already there with the same bytes is skipped; other bytes under a published version are\n"
        "refused (before anything is uploaded) unless --force. A failed run, run again, completes it.\n"
        "Credentials: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), else the profile\n"
        "AWS_PROFILE (default \"default\") of AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials; never printed.\n"
        "Refuses a folder that holds codekey.secret or a link to a secret key, and one that `verify` finds\n"
        "would not boot the app (--app).\n" +
        footer);
    c->add_option("--content", o.content, "the content folder")->required()->type_name("DIR");
    c->add_option("--app", o.app, "the app's packaged data folder: the content must boot it, as `verify` checks")
        ->required()
        ->type_name("DIR");
    c->add_option("--to", o.to, "where: s3://BUCKET or s3://BUCKET/PREFIX")->required()->type_name("s3://BUCKET/PREFIX");
    c->add_option("--endpoint", o.endpoint, "the store's address, for a store other than the cloud's own\n"
                                            "(path-style: URL/BUCKET/PREFIX/...)")
        ->type_name("URL");
    c->add_option("--region", o.region, "the region signed for (default AWS_REGION, else us-east-1)")->type_name("R");
    c->add_flag("--force", o.force, "replace other bytes under a published version (caches keep the old ones)");
    c->add_option("--config-max-age", o.configMaxAge,
                  "how long a cache may keep the configuration, its signature and the key list, in\n"
                  "seconds (0 to 60, default 60): a halt reaches every player within that")
        ->check(CLI::Range(0, 60))
        ->type_name("S");
    c->add_flag("--dry-run", o.dryRun, "only list what would change");
    c->add_flag("--json", o.json, "report each object and what was done with it as JSON");
    c->callback([&run] { run = [] { return Publish(o); }; });
}

}  // namespace hotshell::pack
