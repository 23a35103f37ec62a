#include "Engine/Code/ModuleImage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Engine/Core/Thread.h"
#include "Engine/IO/Files.h"

namespace engine::code {
namespace {

bool Fail(std::string* error, const std::string& what, int err) {
    if (error) *error = what + ": " + ErrnoText(err);
    return false;
}

// Sealing has to be allowed at creation, or the seals LoadModule adds would be refused.
// MFD_CLOEXEC keeps the descriptor out of programs started by exec.
int NewMemoryFile(std::string* error) {
    // The name shows in the process's maps, where tools count the memory modules take.
    const int fd = ::memfd_create("hotshell-module", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) Fail(error, "memfd_create", errno);
    return fd;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Times are joined into nanoseconds: 2 s and 5 ns give 2000000005. The change time also moves when
// a file's modification time is set back by hand.
FileIdentity IdentityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Hashes the first `size` bytes of a memory file on a thread of its own, straight from a read-only
// mapping of it, behind the thread that copies into it: the copy says how far it has written,
// and only those bytes are read (a page past the file's end would fault).
class CopyHasher {
public:
    // Throws std::system_error when there is no mapping or no thread to be had.
    CopyHasher(int fd, std::size_t size) : mSize(size) {
        if (size > 0) {
            void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
            mMap = static_cast<const std::uint8_t*>(p);
        }
        try {
            mThread = StartThread("hotshell-digest", [this] { Run(); });
        } catch (...) {
            Unmap();
            throw;
        }
    }
    // Stops at once when the digest was not finished: nobody wants it.
    ~CopyHasher() {
        mDropped.store(true);
        Wake();
        if (mThread.joinable()) mThread.join();
        Unmap();
    }
    CopyHasher(const CopyHasher&) = delete;
    CopyHasher& operator=(const CopyHasher&) = delete;

    // The copying thread: the memory file's first `bytes` bytes are written.
    void Written(std::size_t bytes) {
        mWritten.store(std::min(bytes, mSize));
        Wake();
    }
    // Once all `size` bytes are written: waits for the rest of the hash.
    Sha256Digest Finish() {
        Written(mSize);
        mThread.join();
        return mSha.Final();
    }

private:
    static constexpr std::size_t kStep = std::size_t(1) << 20;  // hashed between looks at a stop

    void Wake() {
        std::lock_guard lock(mMutex);
        mChanged.notify_one();
    }
    void Run() {
        std::size_t hashed = 0;
        while (hashed < mSize && !mDropped.load()) {
            const std::size_t end = mWritten.load();
            if (hashed == end) {
                std::unique_lock lock(mMutex);
                mChanged.wait(lock, [&] { return mDropped.load() || mWritten.load() > hashed; });
                continue;
            }
            const std::size_t step = std::min(kStep, end - hashed);
            mSha.Update(mMap + hashed, step);
            hashed += step;
        }
    }
    void Unmap() noexcept {
        if (mMap) ::munmap(const_cast<std::uint8_t*>(mMap), mSize);
        mMap = nullptr;
    }

    const std::size_t mSize;
    const std::uint8_t* mMap = nullptr;
    std::atomic<std::size_t> mWritten{0};
    std::atomic<bool> mDropped{false};
    std::mutex mMutex;
    std::condition_variable mChanged;
    Sha256 mSha;
    std::thread mThread;
};

// Copies up to `size` bytes of `in` to `out`, in the kernel where it can; gives the bytes copied,
// or -1 with errno set (ECANCELED when `stop` was asked for). `hasher`, when given, is told after
// each piece how much of the first `digestBytes` is in `out`.
long long CopyFile(int in, int out, std::size_t size, const std::stop_token& stop, CopyHasher* hasher,
                   std::size_t digestBytes) {
    std::size_t done = 0;
    bool kernel = true;
    std::vector<std::uint8_t> piece;
    // A copy that can be stopped goes in pieces small enough to stop within a few milliseconds;
    // one that is hashed behind, in pieces small enough that the hash starts at once and has
    // little left once the copy ends.
    const std::size_t most = hasher               ? std::size_t(4) << 20
                             : stop.stop_possible() ? std::size_t(16) << 20
                                                    : std::size_t(1) << 30;
    const auto told = [&] {
        if (hasher) hasher->Written(std::min(done, digestBytes));
    };
    while (done < size) {
        if (stop.stop_requested()) {
            errno = ECANCELED;
            return -1;
        }
        const std::size_t want = std::min(size - done, most);
        if (kernel) {
            const ssize_t n = ::sendfile(out, in, nullptr, want);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                told();
                continue;
            }
            if (n == 0) break;  // it shrank
            if (errno == EINTR) continue;
            if (done != 0 || (errno != EINVAL && errno != ENOSYS)) return -1;
            kernel = false;  // this kind of file cannot be sent: copy it through a small piece
            piece.resize(1u << 20);
        }
        const ssize_t n = ::read(in, piece.data(), std::min(want, piece.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        if (!WriteAll(out, piece.data(), static_cast<std::size_t>(n))) return -1;
        done += static_cast<std::size_t>(n);
        told();
    }
    return static_cast<long long>(done);
}

}  // namespace

// lstat does not follow a symbolic link, so a link gives nothing, in line with O_NOFOLLOW in
// FromFile.
std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return IdentityOf(st);
}

std::optional<ModuleImage> ModuleImage::FromFile(const std::string& path, std::string* error, std::stop_token stop,
                                                std::uint64_t maxBytes, std::optional<std::uint64_t> digestBytes) {
    const files::OpenedFile file = files::OpenRegularFile(path);
    if (file.notRegular) {
        if (error) *error = "cannot read module file " + path + ": not a regular file";
        return std::nullopt;
    }
    if (!file) {
        Fail(error, "cannot open module file " + path, file.error);
        return std::nullopt;
    }
    const int in = file.fd.Get();
    const struct stat& st = file.status;
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        if (error) *error = "cannot read module file " + path + ": over " + std::to_string(maxBytes) + " bytes";
        return std::nullopt;
    }
    const int fd = NewMemoryFile(error);
    if (fd < 0) return std::nullopt;
    ModuleImage image(fd);
    // The hash reads the memory file, never the module file: whatever happens to the file, the
    // digest is of the bytes the image holds. A prefix longer than the file cannot be had whole.
    std::optional<CopyHasher> hasher;
    const std::size_t want = digestBytes ? static_cast<std::size_t>(*digestBytes) : 0;
    if (digestBytes && *digestBytes <= static_cast<std::uint64_t>(st.st_size)) {
        try {
            hasher.emplace(fd, want);
        } catch (const std::system_error&) {
            // No mapping or thread to spare: no digest, and the caller hashes the image itself.
        }
    }
    const long long copied =
        CopyFile(in, fd, static_cast<std::size_t>(st.st_size), stop, hasher ? &*hasher : nullptr, want);
    const int err = errno;
    struct stat after {};
    const bool unchanged = ::fstat(in, &after) == 0 && IdentityOf(after) == IdentityOf(st) &&
                           copied == static_cast<long long>(st.st_size);
    if (copied < 0) {
        Fail(error, "cannot copy module file " + path + " into memory", err);
        return std::nullopt;
    }
    image.mSize = static_cast<std::size_t>(copied);
    if (unchanged) image.mSource = IdentityOf(st);
    if (hasher && static_cast<std::size_t>(copied) >= want) image.mDigest = PrefixDigest{want, hasher->Finish()};
    return image;
}

std::optional<ModuleImage> ModuleImage::FromBytes(std::span<const std::uint8_t> bytes, std::string* error) {
    const int fd = NewMemoryFile(error);
    if (fd < 0) return std::nullopt;
    ModuleImage image(fd);
    if (!WriteAll(fd, bytes.data(), bytes.size())) {
        Fail(error, "writing the memory file", errno);
        return std::nullopt;
    }
    image.mSize = bytes.size();
    return image;
}

std::optional<ModuleImage> ModuleImage::WithSize(std::size_t size, std::string* error) {
    const int fd = NewMemoryFile(error);
    if (fd < 0) return std::nullopt;
    ModuleImage image(fd);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        Fail(error, "sizing the memory file", errno);
        return std::nullopt;
    }
    image.mSize = size;
    return image;
}

std::span<std::uint8_t> ModuleImage::Writable() {
    if (!mFd || mSize == 0) return {};
    mDigest.reset();  // writes through the mapping cannot be followed
    if (mMap && !mWritable) Unmap();
    if (!mMap) {
        void* p = ::mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_SHARED, mFd.Get(), 0);
        if (p == MAP_FAILED) return {};
        mMap = static_cast<const std::uint8_t*>(p);
        mWritable = true;
    }
    return {const_cast<std::uint8_t*>(mMap), mSize};
}

bool ModuleImage::CopyTo(int fd, std::string* error) const {
    if (!mFd) return false;
    // From the memory file's start, whatever its own offset (sendfile with an offset leaves it).
    off_t at = 0;
    while (static_cast<std::size_t>(at) < mSize) {
        const ssize_t n = ::sendfile(fd, mFd.Get(), &at, std::min<std::size_t>(mSize - static_cast<std::size_t>(at), std::size_t(1) << 30));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(error, "copying the memory file", errno);
        if (n == 0) {
            if (error) *error = "copying the memory file: it ended early";
            return false;
        }
    }
    return true;
}

bool ModuleImage::Append(std::span<const std::uint8_t> bytes) {
    if (!mFd) return false;
    Unmap();  // the mapping is of the old size
    const std::size_t at = mSize;
    if (::ftruncate(mFd.Get(), static_cast<off_t>(at + bytes.size())) != 0) return false;
    mSize = at + bytes.size();
    return Write(at, bytes);
}

ModuleImage::ModuleImage(ModuleImage&& other) noexcept
    : mFd(std::move(other.mFd)),
      mSize(std::exchange(other.mSize, 0)),
      mSource(std::exchange(other.mSource, std::nullopt)),
      mDigest(std::exchange(other.mDigest, std::nullopt)),
      mMap(std::exchange(other.mMap, nullptr)),
      mWritable(std::exchange(other.mWritable, false)) {}

ModuleImage& ModuleImage::operator=(ModuleImage&& other) noexcept {
    if (this != &other) {
        Unmap();
        mFd = std::move(other.mFd);
        mSize = std::exchange(other.mSize, 0);
        mSource = std::exchange(other.mSource, std::nullopt);
        mDigest = std::exchange(other.mDigest, std::nullopt);
        mMap = std::exchange(other.mMap, nullptr);
        mWritable = std::exchange(other.mWritable, false);
    }
    return *this;
}

ModuleImage::~ModuleImage() { Unmap(); }

void ModuleImage::Unmap() const noexcept {
    if (mMap) ::munmap(const_cast<std::uint8_t*>(mMap), mSize);
    mMap = nullptr;
    mWritable = false;
}

std::span<const std::uint8_t> ModuleImage::Bytes() const {
    if (!mFd || mSize == 0) return {};
    if (!mMap) {
        void* p = ::mmap(nullptr, mSize, PROT_READ, MAP_SHARED, mFd.Get(), 0);
        if (p == MAP_FAILED) return {};
        mMap = static_cast<const std::uint8_t*>(p);
    }
    return {mMap, mSize};
}

void ModuleImage::NoteDigest(std::size_t bytes, const Sha256Digest& digest) {
    if (bytes <= mSize) mDigest = PrefixDigest{bytes, digest};
}

std::optional<Sha256Digest> ModuleImage::DigestOf(std::size_t bytes) const {
    if (!mDigest || mDigest->bytes != bytes) return std::nullopt;
    return mDigest->value;
}

std::size_t ModuleImage::Read(std::size_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (mFd && offset < mSize && done < out.size()) {
        const ssize_t n = ::pread(mFd.Get(), out.data() + done, std::min(out.size() - done, mSize - offset),
                                  static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
        offset += static_cast<std::size_t>(n);
    }
    return done;
}

bool ModuleImage::Write(std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (!mFd || offset > mSize || bytes.size() > mSize - offset) return false;
    if (mDigest && offset < mDigest->bytes && !bytes.empty()) mDigest.reset();
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(mFd.Get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

bool ModuleImage::Truncate(std::size_t size) {
    if (!mFd || size > mSize) return false;
    Unmap();  // a mapping past the new end would fault
    if (::ftruncate(mFd.Get(), static_cast<off_t>(size)) != 0) return false;
    mSize = size;
    if (mDigest && size < mDigest->bytes) mDigest.reset();
    return true;
}

int ModuleImage::Release() noexcept {
    Unmap();
    mSize = 0;
    mDigest.reset();
    return mFd.Release();
}

}  // namespace engine::code
