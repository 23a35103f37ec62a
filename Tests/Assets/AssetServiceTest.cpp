/*
 * Exercises asynchronous audio loading through the shared asset service: name lookup, decoding on
 * a worker thread, delivery of the result during an engine frame, and release. The fixture writes
 * real files to a temporary folder, makes it the service's root and resets the service afterwards.
 * Tests observe a load through its handle, through handlers recorded by a Listener, or through a
 * routine awaiting the handle. Decoding takes real time, so tests that need a finished load run
 * frames until the handle is done.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Engine/Assets/AssetService.h"
#include "Engine/Audio/AudioClip.h"
#include "Engine/Core/Routine.h"
#include "Tests/Support/EngineFixture.h"
#include "Tests/Support/TempDir.h"

using namespace engine;

namespace {

// Writes a 16-bit PCM WAV of a sine tone.
void WriteWav(const std::filesystem::path& path, int frames, int channels, int rate) {
    // libsndfile creates the file but not its folders, so "root" and "root/music" come into being
    // here.
    std::filesystem::create_directories(path.parent_path());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Channels are interleaved, so the buffer holds frames times channels: 22050 stereo frames
    // need 44100 floats.
    std::vector<float> data(static_cast<std::size_t>(frames * channels));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    // sf_writef_float counts frames, not single samples, hence the comparison with frames rather
    // than with the buffer size.
    ASSERT_EQ(sf_writef_float(f, data.data(), frames), frames);
    sf_close(f);
}

// Records the completion calls it receives.
struct Listener {
    std::vector<AssetHandle> calls;
    void OnCompleted(AssetHandle h) { calls.push_back(h); }
    // Delegates made from the same listener compare equal, which is what removal relies on. Each
    // one points at this listener, so it must outlive the calls.
    Delegate<void(AssetHandle)> Handler() { return Delegate<void(AssetHandle)>::Bind<&Listener::OnCompleted>(this); }
};

class AssetServiceTest : public testing_support::EngineTest {
protected:
    AssetServiceTest() {
        WriteWav(dir / "root/tone.wav", 4000, 1, 8000);
        // The contents are WAV data despite the extension; the load has to go by the file's
        // header. 22050 frames at 44100 Hz last 0.5 seconds.
        WriteWav(dir / "root/music/theme.flac", 22050, 2, 44100);
        // A decodable file beside the root, so that a name leading out of the root is refused for
        // escaping and not because nothing is there.
        WriteWav(dir / "outside.wav", 100, 1, 8000);
        dir.Write("root/broken.wav", "RIFF, but not really a wave file");
        service.SetRoot((dir / "root").string());
    }
    // The service outlives each test, so it is reset here, while the temporary folder still
    // exists: members are destroyed only after this body.
    ~AssetServiceTest() override { service.Reset(); }

    // Decoding runs on a real thread: frames until the condition holds, pausing between them,
    // with a cap generous enough for a loaded machine.
    template <class Pred>
    static bool FramesUntilReal(Pred pred) {
        // With at least 1 ms per round, the cap allows no less than 20 seconds before giving up.
        for (int i = 0; i < 20000 && !pred(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Frames(1);
        }
        // Tested once more so that a condition met by the very last frame still counts.
        return pred();
    }
    static bool Finished(const AssetHandle& h) {
        return FramesUntilReal([&] { return h.IsDone(); });
    }

    testing_support::TempDir dir;
    AssetService& service = AssetService::Get();
};

}  // namespace

TEST_F(AssetServiceTest, KnownNameCompletesOnALaterFrameWithTheRealClip) {
    Listener listener;
    AssetHandle h = service.LoadAudioClip("tone");
    ASSERT_TRUE(h.IsValid());
    h.AddCompleted(listener.Handler());
    EXPECT_EQ(service.LiveLoadCount(), 1u);
    // No frame has run since the load began, so the handle must read as unfinished even if the
    // worker has already decoded the file.
    EXPECT_FALSE(h.IsDone());
    EXPECT_EQ(h.Status(), AsyncOperationStatus::None);
    EXPECT_TRUE(listener.calls.empty());

    ASSERT_TRUE(Finished(h));
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_TRUE(listener.calls[0] == h);
    EXPECT_EQ(h.Status(), AsyncOperationStatus::Succeeded);
    EXPECT_FALSE(h.OperationException());
    auto clip = h.Result();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->name(), "tone");
    // 4000 frames at 8000 Hz make 0.5 seconds.
    EXPECT_FLOAT_EQ(clip->length(), 0.5f);
    EXPECT_EQ(clip->channels(), 1);
    EXPECT_EQ(clip->frequency(), 8000);
    EXPECT_EQ(clip->samples().size(), 4000u);

    Frames(3);
    EXPECT_EQ(listener.calls.size(), 1u) << "a handler is called once";
    service.Release(h);
    EXPECT_FALSE(h.IsValid());
    EXPECT_EQ(service.LiveLoadCount(), 0u);
}

TEST_F(AssetServiceTest, NamesResolveWithOrWithoutExtensionAndFolder) {
    struct Case {
        const char* name;
        int channels;
        float length;
    } cases[] = {{"tone.wav", 1, 0.5f}, {"music/theme", 2, 0.5f}, {"./music/theme.flac", 2, 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AssetHandle h = service.LoadAudioClip(c.name);
        ASSERT_TRUE(h.IsValid());
        ASSERT_TRUE(Finished(h));
        ASSERT_TRUE(h.Result());
        EXPECT_EQ(h.Result()->channels(), c.channels);
        EXPECT_FLOAT_EQ(h.Result()->length(), c.length);
        service.Release(h);
    }
    EXPECT_EQ(service.LiveLoadCount(), 0u);
}

TEST_F(AssetServiceTest, UnknownOrEscapingNamesAreInvalidAtOnce) {
    const std::string outside = (dir / "outside.wav").string();
    // "music" is a folder, not a file. The last name keeps its embedded null because the length 6
    // is given; cut off at the null it would read "tone" and wrongly find the real clip.
    const std::vector<std::string> names = {"missing", "", "music", "../outside", "music/../../outside", "..",
                                            outside, std::string("tone\0x", 6)};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Listener listener;
        AssetHandle h = service.LoadAudioClip(name);
        EXPECT_FALSE(h.IsValid());
        // Adding a handler to an invalid handle is allowed, but the handler is never called, not
        // even in later frames.
        h.AddCompleted(listener.Handler());
        EXPECT_EQ(service.LiveLoadCount(), 0u);
        Frames(2);
        EXPECT_TRUE(listener.calls.empty());
        EXPECT_FALSE(h.IsDone());
        service.Release(h);  // does nothing
    }
    EXPECT_FALSE(AssetHandle{}.IsValid());
}

TEST_F(AssetServiceTest, FileThatDoesNotDecodeFailsWithItsMessage) {
    Listener listener;
    AssetHandle h = service.LoadAudioClip("broken");
    // The file exists, so the handle is valid at first; that the contents are unusable shows only
    // when decoding is tried. Failure still counts as completion and calls the handler.
    ASSERT_TRUE(h.IsValid());
    h.AddCompleted(listener.Handler());
    ASSERT_TRUE(Finished(h));
    ASSERT_EQ(listener.calls.size(), 1u);
    EXPECT_EQ(h.Status(), AsyncOperationStatus::Failed);
    EXPECT_FALSE(h.Result());
    ASSERT_TRUE(h.OperationException());
    // libsndfile's own reason for this file, as it gives it to anyone who opens it.
    const std::string path = (dir / "root/broken.wav").string();
    SF_INFO info{};
    ASSERT_EQ(sf_open(path.c_str(), SFM_READ, &info), nullptr);
    // sf_strerror(nullptr) reports the latest failed open, so it must be read right after the
    // sf_open above.
    const std::string expected = "cannot decode audio file \"" + path + "\": " + sf_strerror(nullptr);
    EXPECT_EQ(h.ExceptionMessage(), expected);
    try {
        std::rethrow_exception(h.OperationException());
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    service.Release(h);
}

TEST_F(AssetServiceTest, ReleaseBeforeCompletionCallsNothing) {
    Listener listener;
    AssetHandle h = service.LoadAudioClip("tone");
    // Copies refer to the same load, so releasing one invalidates both.
    AssetHandle copy = h;
    h.AddCompleted(listener.Handler());
    service.Release(h);
    EXPECT_FALSE(h.IsValid());
    EXPECT_FALSE(copy.IsValid());
    EXPECT_EQ(service.LiveLoadCount(), 0u);

    service.Reset();  // the worker is idle: whatever it made has been handed on
    Frames(3);
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_FALSE(copy.IsDone());
    EXPECT_FALSE(copy.Result());
    service.Release(copy);  // already released: nothing more
    EXPECT_EQ(service.LiveLoadCount(), 0u);

    // Released while its decoded result waits for the next frame: the result is dropped.
    AssetHandle late = service.LoadAudioClip("tone");
    late.AddCompleted(listener.Handler());
    // No frame runs during this pause, so a decoded result can only wait. Should the worker be
    // slower than 50 ms, the checks below hold all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    service.Release(late);
    Frames(3);
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(service.LiveLoadCount(), 0u);
}

TEST_F(AssetServiceTest, HandlersAreAddedAndRemovedByEquality) {
    Listener a, b;
    AssetHandle h = service.LoadAudioClip("tone");
    // Remove-then-add, as the audio manager does, leaves one entry per handler.
    h.RemoveCompleted(a.Handler());
    h.AddCompleted(a.Handler());
    h.RemoveCompleted(a.Handler());
    h.AddCompleted(a.Handler());
    h.AddCompleted(b.Handler());
    h.RemoveCompleted(Delegate<void(AssetHandle)>::Bind<&Listener::OnCompleted>(&b));  // an equal, fresh delegate
    ASSERT_TRUE(Finished(h));
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_TRUE(b.calls.empty());

    // Added after completion: called in the next frame, not inside the call.
    h.AddCompleted(b.Handler());
    EXPECT_TRUE(b.calls.empty());
    Frames(1);
    EXPECT_EQ(b.calls.size(), 1u);
    // The late addition calls only the new handler; those already called are not called again.
    EXPECT_EQ(a.calls.size(), 1u);
    service.Release(h);
}

TEST_F(AssetServiceTest, ReleaseInsideAHandlerStopsTheRest) {
    struct Releaser {
        AssetService* service;
        int calls = 0;
        void OnCompleted(AssetHandle h) {
            ++calls;
            // This releases the handler's own copy of the handle, which ends the load for the
            // test's handle too.
            service->Release(h);
        }
    } releaser{&service};
    Listener later;
    AssetHandle h = service.LoadAudioClip("tone");
    h.AddCompleted(Delegate<void(AssetHandle)>::Bind<&Releaser::OnCompleted>(&releaser));
    h.AddCompleted(later.Handler());
    // A load released after completing still reads as done although it is no longer valid, whereas
    // one released earlier reads as not done.
    ASSERT_TRUE(Finished(h));
    EXPECT_EQ(releaser.calls, 1);
    EXPECT_TRUE(later.calls.empty());
    EXPECT_FALSE(h.IsValid());
    EXPECT_EQ(service.LiveLoadCount(), 0u);
}

TEST_F(AssetServiceTest, RoutineAwaitsTheLoad) {
    std::vector<std::string> trace;
    // The handle is taken by value so that the suspended routine keeps its own copy; trace is a
    // reference and must outlive the routine. Nothing is captured, since captures would live in
    // the lambda object and not in the routine.
    auto waiter = [](AssetHandle h, std::vector<std::string>& trace) -> Routine {
        trace.push_back("waiting");
        co_await h;
        trace.push_back(h.IsDone() ? "done" : "not done");
    };
    AssetHandle h = service.LoadAudioClip("tone");
    StartDetachedRoutine(waiter(h, trace));
    // A started routine runs at once up to its first wait, so the entry is there before any frame.
    EXPECT_EQ(trace, std::vector<std::string>{"waiting"});
    ASSERT_TRUE(FramesUntilReal([&] { return trace.size() == 2; }));
    EXPECT_EQ(trace[1], "done");

    // A released load wakes its waiter rather than leaving it hanging.
    AssetHandle other = service.LoadAudioClip("music/theme");
    StartDetachedRoutine(waiter(other, trace));
    AssetHandle copy = other;
    service.Release(copy);
    Frames(1);
    // A waiter still suspended would leave "waiting" as the last entry. IsDone is how a woken
    // routine tells a release from a completed load.
    EXPECT_EQ(trace.back(), "not done");
    service.Release(h);
}
