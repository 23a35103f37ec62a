// The game module of the whole-process benchmarks: its entry point reports the frame it was
// called in and the process's memory, and quits, so that a run of the host ends right after
// entry. With HOTSHELL_BENCH_STAY_FRAMES=N it first reads the whole module as a game reads its
// data, stays N frames and reports again. Built with a large read-only blob (HOTSHELL_BENCH_BLOB)
// it stands for a big main module whose bytes are all mapped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Engine/Core/Application.h"
#include "Engine/Code/Export.h"
#include "Engine/Core/Log.h"
#include "Engine/Core/Routine.h"
#include "Engine/Core/Time.h"

#ifdef HOTSHELL_BENCH_BLOB
#define HS_TEXT(x) #x
#define HS_NUMBER(x) HS_TEXT(x)
#ifdef HOTSHELL_BENCH_BLOB_BYTES  // the first that many bytes of the blob
#define HS_BLOB_PART ",0," HS_NUMBER(HOTSHELL_BENCH_BLOB_BYTES)
#else
#define HS_BLOB_PART ""
#endif
asm(".section .rodata.hsblob,\"a\"\n"
    ".balign 4096\n"
    ".hidden hsBlob\n.globl hsBlob\nhsBlob:\n"
    ".incbin \"" HOTSHELL_BENCH_BLOB "\"" HS_BLOB_PART "\n"
    ".hidden hsBlobEnd\n.globl hsBlobEnd\nhsBlobEnd:\n"
    ".previous\n");
extern "C" const unsigned char hsBlob[], hsBlobEnd[];
#endif

namespace {

// Kilobytes of a "/proc/self/status" field ("VmRSS", "VmHWM", "RssAnon", "RssShmem").
long StatusKiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// Kilobytes mapped from modules loaded from bytes (their memory files).
long ModuleMappedKiB() {
    std::ifstream in("/proc/self/maps");
    std::string line;
    long kib = 0;
    while (std::getline(in, line)) {
        if (line.find("/memfd:hotshell-module") == std::string::npos) continue;
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2) kib += static_cast<long>((hi - lo) / 1024);
    }
    return kib;
}

void Report(const char* when) {
    engine::Log::Info(std::string("bench ") + when + ": frame " + std::to_string(engine::Time::frameCount()) +
                      " rss_kib " + std::to_string(StatusKiB("VmRSS")) + " hwm_kib " +
                      std::to_string(StatusKiB("VmHWM")) + " anon_kib " + std::to_string(StatusKiB("RssAnon")) +
                      " shmem_kib " + std::to_string(StatusKiB("RssShmem")) + " module_mapped_kib " +
                      std::to_string(ModuleMappedKiB()));
}

engine::Routine StayThenQuit(long frames) {
    for (long i = 0; i < frames; ++i) co_await engine::NextFrame{};
    Report("after");
    engine::Application::Quit(0);
}

}  // namespace

class CHotFixManager {
public:
    static void OpenNewChapter() {
        Report("entry");
        const char* stay = std::getenv("HOTSHELL_BENCH_STAY_FRAMES");
        const long frames = stay ? std::strtol(stay, nullptr, 10) : 0;
        if (frames <= 0) {
            engine::Application::Quit(0);
            return;
        }
#ifdef HOTSHELL_BENCH_BLOB
        // Every page of the module's data resident, as in a game that uses all of it.
        unsigned sum = 0;
        for (const unsigned char* p = hsBlob; p < hsBlobEnd; p += 4096) sum += *p;
        engine::Log::Info("bench blob pages read, checksum " + std::to_string(sum));
#endif
        engine::StartDetachedRoutine(StayThenQuit(frames));
    }
};

HOTSHELL_EXPORT_METHOD(CHotFixManager, OpenNewChapter)
