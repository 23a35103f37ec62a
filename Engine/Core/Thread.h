#pragma once
// Every engine thread starts through StartThread, under a name of ours that profilers and
// debuggers show (at most 15 characters). The threads, what they do and what they may touch:
//
//   main             the frame loop and all shell and game code; the only thread that touches
//                    scene objects, components, routines, requests' and assets' public state.
//   hotshell-web     the HTTP worker (Engine/Net/Http/CurlWorker): runs every curl transfer,
//                    writes file bodies, and hands each finished transfer to the main thread
//                    through World::Post. Touches only its transfers and World::Post.
//   hotshell-read    up to four local readers (Engine/Net/Http/LocalReaders): read local files
//                    whose body goes to memory. Touch only the transfer they read and World::Post.
//   hotshell-digest  one per transfer that digests a file body while it arrives
//                    (Engine/Net/Http/BodyHasher): reads the file back behind the worker
//                    through a descriptor of its own; touches nothing else. Also one per
//                    module file copied with a digest (Engine/Code/ModuleImage::FromFile):
//                    hashes the memory file from a read-only mapping behind the copy, which
//                    joins it.
//   hotshell-stage   one per module copied ahead (Engine/Code/ModulePrefetch): copies a module
//                    file into a memory file; touches only its own copy, which the main thread
//                    takes after joining it (no World::Post: the taker waits for it).
//   hotshell-patch   one per patch built during play (MainScripts/Update/ModuleDownload, for
//                    hotshell::Updates): decodes the patch, writes the module and digests it;
//                    touches only that download's decoder, file and digest, which the main
//                    thread takes after joining it (no World::Post: the download looks in once a
//                    frame). The rest of a download during play (its writes, its digest) runs on
//                    hotshell-web and hotshell-digest as at the boot.
//   hotshell-patch   also two per byte-difference patch being applied (MainScripts/Update/ByteDiffPatch):
//                    one digests the base module, the other the result a piece behind the
//                    decoder, both read-only; the decoder joins them before it is done (or stops
//                    them when it goes first).
//   hotshell-decode  the asset service's decoder (Engine/Assets): decodes audio files and hands
//                    the clips to the main thread through World::Post.
//
// Worker threads never touch shell objects; they report through World::Post, which the main
// thread delivers at the start of a frame. They use ErrnoText, not strerror, for system errors.
#include <string>
#include <thread>
#include <utility>

#include "Engine/Core/Api.h"

namespace engine {

// Names the calling thread.
HOTSHELL_API void NameThisThread(const char* name) noexcept;

template <class F>
std::thread StartThread(const char* name, F run) {
    return std::thread([name, run = std::move(run)]() mutable {
        NameThisThread(name);
        run();
    });
}

// The text of a system error number; safe on any thread (strerror may share one buffer).
HOTSHELL_API std::string ErrnoText(int err);

}  // namespace engine
