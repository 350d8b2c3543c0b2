// TAVPlayer: the player component. One instance plays one media URL at a
// time and owns everything of that playback.
//
// The player keeps the caller's face (properties, events, settings), the
// input, the read thread's requests, the clocks with pause and step, and the
// log. The rest lives in its chains, each an object with its fields, its
// reset and its methods, driven by the player's threads:
//   FVideo      (TVideoChain)     packets, decoder, filter graph, pictures
//   FAudio      (TAudioChain)     packets, decoder, filter graph, sample frames
//   FSubtitle   (TSubtitleChain)  packets, decoder, subtitle entries
//   FFeed       (TAudioFeed)      the mixer's fills from the sample frames
//   FPresenter  (TPresenter)      pacing, presentation, views and cover
// The three kinds' chains share their stream selection and the read thread's
// handling (TStreamChain). The fields below come in blocks by topic, each
// headed by the thread or lock that owns it.
//
// Words of the engine
//   serial, segment  Every seek, and every start of a packet queue, queues the
//                    flush marker, which raises the queue's serial. A segment
//                    is what plays between two of them. Frames and clocks carry
//                    the serial they came from; of an older serial, a frame is
//                    dropped and a clock reads no time (NaN).
//   time line        The filters may retime a segment ("setpts" for the
//                    pictures, "atempo" for the sound, at speeds other than
//                    1x): clocks run on the filtered time line, subtitles and
//                    positions on the decoded one.
//   dead band        Differences the sync leaves alone: the pictures follow
//                    the master only beyond 40 ms, the sound follows only
//                    beyond one device buffer (about 23 ms).
//   catch-up         At a segment's start, and when new filters rebuilt the
//                    audio graph, the feed plays silence until a picture of
//                    the segment is on screen (up to a limit), then drops or
//                    waits so that its sound starts where the picture is.
//   align            The first audio clock after a catch-up asks the refresh
//                    thread to move the pictures onto it once, inside the dead
//                    band.
//   ear bytes        The bytes the device plays before the next byte the fill
//                    writes is heard: one device buffer, plus the pieces of the
//                    current buffer before it (the mixer fills each device
//                    buffer in pieces).
//   step, step hold  StepForward shows one picture and plays one audio frame,
//                    then pauses again: FStep holds a mark for each side. The
//                    picture after the stepped one waits (at most 1 s) until
//                    the sound has played its frame and the step has paused.
//   cover            What an input without moving pictures shows: its attached
//                    picture, or CoverImage drawn into the views (FFrameCover).
//   early, late drop The video thread drops a decoded picture that is behind
//                    the master already; the refresh thread drops a queued
//                    picture whose successor is due.
//   drained          A decoder and its filters have given up everything of a
//                    serial (after the read thread's drain request, an empty
//                    packet).
//
// Locks, and the order in which two may be taken: "-> B" after a lock names
// the locks that may be taken while it is held, never the other way round.
//   FComponentLock     The components while the read thread switches a stream,
//                      against the end check on the main thread. The switch
//                      waits for the video thread and calls into the main
//                      thread, so the main thread only tries this lock.
//                      -> AudioDeviceLock, AudioFeedLock and the locks from
//                      FVideo.FVideoGraphLock down.
//   AudioDeviceLock()  Process-wide, recursive. The shared sound device (open,
//                      close, the count of outputs) and each player's mixer
//                      channel and chunk. The mixer's calls take SDL's audio
//                      lock, inside which the mixer's thread runs the fills.
//                      -> SDL's audio lock -> AudioFeedLock; -> FPauseLock (an
//                      interruption pauses the players).
//   AudioFeedLock()    Process-wide. Every player's audio feed, held around
//                      each fill on the mixer's thread inside SDL's audio lock:
//                      never call SDL or the mixer while holding it. Guards the
//                      feed's state (FFeed): its start sync, the output buffer
//                      and its index, the resampler and its source format,
//                      audio_clock and the sync's running average.
//                      -> FPauseLock, sampq's reader lock.
//   FPauseLock         Recursive. The pause state's read-modify-writes (pause,
//                      play, step) from the main, read, refresh and mixer
//                      threads. -> the clocks' locks.
//   FPresenter.FMutex  Recursive. The view list, the cover image and the size
//                      last given to the views: the main thread, and the
//                      refresh thread for the cover's size. -> FBitmapMutex,
//                      FVideoGraphLock.
//   FPresenter.FBitmapMutex  Held while one view draws.
//   FVideo.FVideoGraphLock   The video graph and its two ends: the video
//                      thread replaces them under it, other threads read the
//                      sink's size under it. -> FFilterLock.
//   FFilterLock        The two filter texts.
//   FSeek.FSeekLock    The next seek, and the start and end of the pending one.
//   FInputInfoLock     The published copy of the input's programs and ICY
//                      metadata.
//   FIndexListLock     Each kind's (TStreamChain): its index and property lists.
//   FVideo.FReleasedLock  The pictures presented and waiting to be freed.
//   wait_mutex         The lock of continue_read_thread.
//   InterruptLock()    Process-wide. Serialises the I/O interrupt checks,
//                      which FFmpeg calls inside its I/O.
//   FLastErrorLock     The last error text. Innermost: a line may be logged
//                      under any other lock.
//   Inside their classes, innermost too: a TFrameQueue's reader lock -> its
//   mutex -> a TClock's lock (the refresh thread sets the video clock under
//   pictq's mutex); a TAVPacketQueue's lock.
//   From FBitmapMutex down, a lock takes no other but FLastErrorLock, and
//   FVideoGraphLock FFilterLock.
//
// The compiler checks the fields marked GUARDED_BY (clang, -Wthread-safety).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "fmx/Bitmap.h"
#include "media/CmdUtils.h"
#include "media/avlib.h"
#include "player/AVPacketQue.h"
#include "player/AudioChain.h"
#include "player/AudioFeed.h"
#include "player/Clock.h"
#include "player/FrameQueue.h"
#include "player/Presenter.h"
#include "player/StreamChain.h"
#include "player/SubtitleChain.h"
#include "player/VideoChain.h"
#include "player/Views.h"
#include "rtl/Classes.h"
#include "rtl/Sync.h"
#include "rtl/Thread.h"
#include "rtl/ThreadSafety.h"
#include "rtl/Timer.h"
#include "uikit/UIApplication.h"

class TAVPlayer;
class TDecoder;
class TAVOpenThread;
class TAVReadThread;
class TAVRefreshThread;
class TAVSubtitleThread;

enum TAVClock { clAudio, clVideo, clExternal };
enum TAVSeekMode { smKeyFrame, smAnyFrame };
enum TAVSeekPositionMode { spDefault, spForwardRequest, spBackwardRequest };

using TAVRational = AVRational;
using TVideoDisplayEvent = std::function<void(TObject* Sender, AVFrame* AFrame)>;
using TOnSubtitleEvent = std::function<void(TObject* Sender, const std::string& text, const std::string& ass)>;

// Builds Graph from Source through the user's chain Filters to Sink and
// configures it; raises on every failure.
int ConfigureFilterGraph(AVFilterGraph* Graph, const std::string& Filters, AVFilterContext* Source,
                         AVFilterContext* Sink);
// Sets an integer-list option (raw bytes, ended by Terminator) on an FFmpeg object.
int SetIntListOption(void* Obj, const char* Name, const void* List, int ElementSize, int64_t Terminator, int Flags);

// A channel layout when it has exactly that many channels, else 0.
int64_t ValidChannelLayout(int64_t layout, int channels);
// Whether two (sample format, channel count) pairs differ; planar and packed
// mono of one sample type count as equal.
bool AudioFormatsDiffer(AVSampleFormat fmt1, int channels1, AVSampleFormat fmt2, int channels2);

// The count of output opens since the shared device was opened (0 while it
// is closed).
int AudioOpenCount();
// Closes the device; with StopSDL also the SDL subsystems the engine started.
void CloseAudioDevice(bool StopSDL);
// The audio session's interruption listener (main thread) and its two halves.
void AudioSessionSetUp();
void AudioInterruptionListener(void* inClientData, uint32_t inInterruptionState) noexcept;
void AudioInterruptionBegin();
void AudioInterruptionEnd();

// Whether the hardware H.264 decoder can take a codec context: the hardware
// decoder's own capability test unless a test replaces it.
extern bool (*HardwareDecodeTest)(AVCodecContext* ctx);

// Every player in existence, in creation order. Changed on the main thread by
// constructors and destructors; walked by the audio session handling.
std::vector<TAVPlayer*>& Players();
// Taken by the I/O interrupt check of every player.
TCriticalSection& InterruptLock();

// Engine unit start-up and shut-down, called by the program in its fixed
// order after the media unit's start-up (AVLibUnitStartUp).
void AVPlayerUnitStartUp();
void AVPlayerUnitShutDown();

class TAVPlayer : public TComponent, public IAVLogger {
public:
    explicit TAVPlayer(TComponent* AOwner);
    ~TAVPlayer() override;

    // IAVLogger
    void Log(int level, const std::string& text) override;
    int GetLevel() override;

    // A decoder took the end-of-play marker; called on its thread.
    virtual void NotifyPlaybackFinished();

    // Opening and closing.
    void OpenMovie(const std::string& AMovie, bool Paused, bool Block);
    bool CloseMovie();

    void Pause();
    void Play();
    void StepForward();
    void UpdateVideoSurface() {}

    URLContext* GetProtocol();
    std::string GetShoutcastMetaHeader();
    std::string GetShoutcastMeta();
    void SetProgramIndex(int Value);
    std::string GetProgramName(int index);

    void RegisterView(IAVView* AView);
    void UnRegisterView(IAVView* AView);

    // Frame drawing into bitmaps, on the caller's thread; a bitmap of another
    // size than the frame is resized on the main thread first. A frame of a
    // format the overload cannot read is refused (EAssertionFailed), as is a
    // missing bitmap. Two RGB-mode draws of one player must not overlap.
    // RGBMode on: the RGBA picture; off: Y, U, V packed into each pixel.
    void DrawVideo(TBitmap* ASurface, AVFrame* AFrame);
    // The Y, U and V planes of planar YUV 4:2:0 (U and V at half size).
    void DrawVideo(TBitmap* YSurface, TBitmap* USurface, TBitmap* VSurface, AVFrame* AFrame);
    // The Y and interleaved UV planes of NV12 (UV at half size).
    void DrawVideo(TBitmap* YSurface, TBitmap* UVSurface, AVFrame* AFrame);
    // Draws nothing.
    void DrawVideo(AVFrame* AFrame);
    // Planar YUV 4:2:0 to RGB (limited-range BT.601), alpha 255.
    void SaveFrameToBitmap(AVFrame* AFrame, TBitmap* ABitmap);

    // Published properties.
    const std::string& InputFormat() const { return FInputFormat; }
    // Like Options, taken by the next open (OpenMovie copies both).
    void SetInputFormat(const std::string& Value) { FInputFormat = Value; }
    int ThreadCount() const { return FThreadCount; }
    void SetThreadCount(int Value) { FThreadCount = Value; }
    std::string VideoFilters() const;
    void SetVideoFilters(const std::string& Value);
    std::string AudioFilters() const;
    void SetAudioFilters(const std::string& Value);
    bool FrameDrop() const { return FFrameDrop; }
    void SetFrameDrop(bool Value) { FFrameDrop = Value; }
    double Volume() const { return FVolume; }
    void SetVolume(double Value);
    TAVLogLevel LogLevel() const { return FLogLevel; }
    void SetLogLevel(TAVLogLevel Value) { FLogLevel = Value; }
    const TStringList& Options() const { return FOptions; }
    void SetOptions(const TStrings& Value) { FOptions.Assign(Value); }
    TBitmap& CoverImage() { return FPresenter.FCoverImage; }
    void SetCoverImage(const TBitmap& Value);
    TAVClock ClockType() const { return FClockType; }
    void SetClockType(TAVClock Value) { FClockType = Value; }
    bool DisableVideo() const { return FDisableVideo; }
    void SetDisableVideo(bool Value) { FDisableVideo = Value; }
    bool DisableAudio() const { return FDisableAudio; }
    void SetDisableAudio(bool Value) { FDisableAudio = Value; }
    bool DisableSubtitle() const { return FDisableSubtitle; }
    void SetDisableSubtitle(bool Value) { FDisableSubtitle = Value; }
    bool RGBMode() const { return FRGBMode; }
    void SetRGBMode(bool Value) { FRGBMode = Value; }
    bool HardwareAccelerated() const { return FHardwareAccelerated; }
    void SetHardwareAccelerated(bool Value) { FHardwareAccelerated = Value; }
    int Timeout() const { return FTimeout; }
    void SetTimeout(int Value) { FTimeout = Value; }
    bool ForceYv12() const { return FForceYv12; }
    void SetForceYv12(bool Value) { FForceYv12 = Value; }

    // Events; each is raised only when assigned, with the player as Sender.
    TNotifyEvent OnPlaybackFinished;       // main thread (state timer)
    TAVLogEvent OnLog;                     // the thread that logged the line
    TAVErrorEvent OnConnectionError;       // main thread
    TAVOnAudioBufferEvent OnAudioBuffer;   // the mixer's audio thread
    TVideoDisplayEvent OnVideoDisplay;     // main thread
    TNotifyEvent OnStart;                  // main thread
    TOnSubtitleEvent OnSubtitle;           // refresh thread
    // A part of the playback failed while playing and the rest goes on: a
    // filter text that does not build, a stream switch that could not open.
    // Raised on the main thread; the handler must not open or close the player.
    TAVErrorEvent OnPlaybackError;

    // Public properties.
    // None while an open runs on its own thread: it makes and frees them.
    AVCodecContext* VideoCodecCtx() const { return OpenInProgress() ? nullptr : FVideo.FVideoCodecCtx.load(); }
    AVCodecContext* AudioCodecCtx() const { return OpenInProgress() ? nullptr : FAudio.FAudioCodecCtx.load(); }
    // The read thread drops an entry whose switch failed, while the caller reads.
    int VideoStreamCount() const { return FVideo.Count(); }
    int AudioStreamCount() const { return FAudio.Count(); }
    int SubtitleStreamCount() const { return FSubtitle.Count(); }
    double Duration() const { return FDuration; }
    void SetDuration(double Value) { FDuration = Value; }
    double Position();
    void SetPosition(double Value);
    int VideoWidth();
    int VideoHeight();
    bool Paused() const { return FPaused; }
    bool Playing() const { return FPlaying; }
    int VideoStreamIndex() const { return FVideo.FStreamIndex; }
    void SetVideoStreamIndex(int Value) { FVideo.SetStreamIndex(Value, false); }
    int AudioStreamIndex() const { return FAudio.FStreamIndex; }
    void SetAudioStreamIndex(int Value) { FAudio.SetStreamIndex(Value, false); }
    int SubtitleStreamIndex() const { return FSubtitle.FStreamIndex; }
    // A subtitle stream may also be turned on from none.
    void SetSubtitleStreamIndex(int Value) { FSubtitle.SetStreamIndex(Value, true); }
    // A copy: the read thread refills the player's own after a switch.
    TStringList Metadatas() const;
    int64_t StartTime() const { return FStartTime; }
    void SetStartTime(int64_t Value) { FStartTime = Value; }
    int64_t EndTime() const { return FEndTime; }
    void SetEndTime(int64_t Value) { FEndTime = Value; }
    TAVSeekMode SeekMode() const { return FSeekMode; }
    void SetSeekMode(TAVSeekMode Value) { FSeekMode = Value; }
    TAVSeekPositionMode SeekPositionMode() const { return FSeekPositionMode; }
    void SetSeekPositionMode(TAVSeekPositionMode Value) { FSeekPositionMode = Value; }
    bool Infinite() const { return FInfinite; }
    double VideoFrameRate() const;
    // Copies, as an open on its own thread fills the lists.
    TAVStreamPropertiesList VideoStreamProperties() const { return FVideo.Properties(); }
    TAVStreamPropertiesList AudioStreamProperties() const { return FAudio.Properties(); }
    TAVStreamPropertiesList SubtitleStreamProperties() const { return FSubtitle.Properties(); }
    bool FilterChanged() const { return FVideoFiltersChanged || FAudioFiltersChanged; }
    double FPS() const { return FPresenter.FFps; }
    int64_t AudioCallbackTime() const { return FFeed.FAudioCallbackTime; }
    int AudioWriteBufSize() const { return FFeed.audio_write_buf_size; }
    int ProgramCount() const;

    // The text of the last error-level line logged for this player, or of the
    // last failed open; empty at the start of each open. Once reading the
    // input has failed (a time-out, an I/O error), why it failed, whatever
    // the decoders log after it.
    std::string LastErrorMessage() const;
    // Whether the input opened last has given anything to see or hear: a
    // picture of its own presented, or a block of its sound taken for output.
    bool Presented() const { return FPresented; }
    // Whether Position reads where playback is: no seek is pending and a
    // clock runs on the current segment (the master's, else the pictures' or
    // the sound's). After a seek it reads the old position, then the start of
    // the file, until then.
    bool PositionKnown() const;

protected:
    friend class TDecoder;
    friend class TAVOpenThread;
    friend class TAVReadThread;
    friend class TAVRefreshThread;
    friend class TAVSubtitleThread;
    friend class TAVVideoThread;
    friend class TAVAudioThread;
    friend class TAVView;
    friend class TStreamChain;
    friend class TVideoChain;
    friend class TAudioChain;
    friend class TSubtitleChain;
    friend class TAudioFeed;
    friend class TPresenter;
    friend void AudioInterruptionBegin();
    friend void AudioInterruptionEnd();

    // The marks of StepForward in FStep, one per side.
    static constexpr int kAudioStepMark = 1;
    static constexpr int kVideoStepMark = 2;

    void SetLastErrorMessage(const std::string& text);
    // Why reading the input ended: logged, and kept as the last error.
    void SetInputFailure(const std::string& text);
    void ResetLastError();
    void StateTimerHandler(TObject* Sender);
    // The end of the input has been reached and what was queued then has
    // been shown and handed to the sound device. Main thread.
    bool QueuedPlaybackDone();
    void InitPlayer();

    // The chains of the three kinds, in the order the read thread switches them.
    std::array<TStreamChain*, kStreamKinds> Chains() { return {&FVideo, &FAudio, &FSubtitle}; }
    // Whether the settings keep the kind's packets from being queued.
    bool KindDisabled(TStreamKind Kind) const;

    // Clocks and synchronisation.
    TAVClock MasterSyncType() const;
    double MasterClock() const;
    void UpdateVideoClock(double pts, int serial);
    double FrameDuration(const TVideoFrame* vp, const TVideoFrame* nextvp) const;
    double FrameDelayForSync(double delay) const;
    void AdjustExternalClockSpeed();
    void TogglePause();
    // Clears one side's step mark; true when this call cleared the last one.
    bool ClearStepFlag(bool audio);
    // One side has presented its stepped frame: the side that clears the
    // last mark pauses the player, once.
    void EndStep(bool audio);

    // Packet queues.
    void CreatePacketQueues();
    void AbortPacketQueues();

    // Opening and closing.
    void DoOpenMovie();
    bool OpenStreams();
    int RouteOption(const char* name, const char* value);
    static int InterruptCallback(void* opaque) noexcept;
    static bool IsRealtimeInput(AVFormatContext* ic);
    void RefreshMetadatas();
    static void AddMetadata(TStringList& Lines, AVDictionary* dict);
    // Stops every worker and releases the input, the queues and the
    // components, whatever of them exists.
    void ReleaseInput();
    void EndBackgroundTask();
    // Cancels an asynchronous open still running and waits for its thread.
    void FinishOpenThread();
    // Whether an asynchronous open is running: the input is its own until then.
    bool OpenInProgress() const { return FOpenThread && !FOpenThread->Finished(); }
    // Forgets everything of a playback but its settings: the requests, the
    // pause state and the chains, each through its own reset. No worker runs
    // then.
    void ResetPlaybackState();
    // Recomputes Playing after a worker object was created or freed.
    void UpdatePlaying() { FPlaying = FReadThread || FVideo.viddec || FAudio.auddec; }
    // Logs a failure of a running playback and raises OnPlaybackError.
    void ReportPlaybackError(const std::string& message);
    void DoStart();
    void DoConnectionError();
    void DoVideoDisplay(AVFrame* Frame);
    void DoSubtitle(const std::string& Text, const std::string& Ass);

    // Stream components: the first steps of each kind's open.
    AVCodecContext* OpenComponentCodec(AVStream* st, bool video, bool refcounted);
    bool CanUseHardwareDecoder(AVCodecContext* ctx);

    // Read thread requests.
    void RequestSeek(int64_t pos, int64_t rel);
    // The read thread is done with the pending seek; a seek asked for meanwhile becomes pending.
    void EndSeekRequest();
    void SignalContinueRead();
    void WaitContinueRead();
    // The read thread publishes what callers read of the input.
    void PublishInputInfo();

    // Gets back an output that an interruption took from a paused player.
    void RestoreAudioOutput();

    // Position.
    // The start of the play range in microseconds.
    int64_t PlayRangeStart() const;
    // Position and its setter for the player's own threads, which run only
    // while an input is open.
    double PlayingPosition();
    // The clock Position reads: the master, or when it has no time (a switched
    // sound not heard yet, a segment without sound), the pictures' clock, else
    // the sound's; NaN when none runs. Kind: the clock taken.
    double PositionClock(TAVClock* Kind = nullptr) const;
    // A clock's seconds per second of media: the speed filters retime them.
    double TimeLineRate(TAVClock Kind) const;
    // Whether a picture or sound of the current segment has been presented.
    bool SegmentStarted() const;
    // Backward: to the key frame at or before Value, never past it.
    void SeekPosition(double Value, bool Backward = false);
    // Where playback is, in seconds of media (not of a speed filter's time
    // line) from the start of the play range: a pending seek's target, else
    // the picture on screen, else the sound heard.
    double MediaPosition();

    // ---- Settings: the properties. Written on the main thread; the workers
    // read the numbers and flags, which are atomics, and the filter texts
    // under their lock; an open reads the rest from its own copy.
    std::string FInputFormat;
    std::atomic<int> FThreadCount{1};
    std::atomic<bool> FFrameDrop{true};
    std::atomic<double> FVolume{1.0};
    std::atomic<TAVLogLevel> FLogLevel{llWarning};
    TStringList FOptions;
    std::atomic<int64_t> FStartTime{AV_NOPTS_VALUE};
    std::atomic<int64_t> FEndTime{AV_NOPTS_VALUE};
    std::atomic<TAVClock> FClockType{clAudio};
    std::atomic<bool> FDisableVideo{false};
    std::atomic<bool> FDisableAudio{false};
    std::atomic<bool> FDisableSubtitle{false};
    std::atomic<bool> FRGBMode{true};
    std::atomic<bool> FHardwareAccelerated{true};
    std::atomic<int> FTimeout{15};
    std::atomic<bool> FForceYv12{false};
    std::atomic<TAVSeekMode> FSeekMode{smKeyFrame};
    std::atomic<TAVSeekPositionMode> FSeekPositionMode{spDefault};
    static constexpr int FSwsFlags = SWS_BICUBIC; // the scaler flags of the video graph's own conversions
    // The filter texts (private, under FFilterLock) changed: the filter
    // threads rebuild their graphs.
    std::atomic<bool> FVideoFiltersChanged{false};
    std::atomic<bool> FAudioFiltersChanged{false};

    // ---- The input. Opened and closed on the main thread, or on the open
    // thread during an asynchronous open; read by the workers while it is open.
    std::string FMovie;
    // InputFormat and Options as they were at OpenMovie: the open (on its own
    // thread, maybe) reads these, while the caller may set the next ones.
    struct TOpenSettings {
        std::string inputFormat;
        TStringList options;
    };
    TOpenSettings FOpenSettings;
    AVInputFormat* FFormat = nullptr;
    AVFormatContext* FIc = nullptr;
    AVDictionary* format_opts = nullptr;
    AVDictionary* codec_opts = nullptr;
    bool FInitPaused = false;
    bool FBlockOpen = true;
    bool FIsRealTime = false;
    double max_frame_duration = 0;
    std::atomic<double> FDuration{0}; // also read while an open on its own thread sets it
    std::atomic<bool> FInfinite{false};
    TStringList FMetadatas GUARDED_BY(FInputInfoLock); // the open's and the switches' thread fill it
    AVPacket FFlushPkt{};
    AVPacket FEofPkt{};
    // TAVOpenThread, TAVRefreshThread, TAVReadThread; the decoder threads
    // belong to their decoders.
    std::unique_ptr<TThread> FOpenThread;
    std::unique_ptr<TThread> FRefreshThread;
    std::unique_ptr<TThread> FReadThread;
    std::atomic<bool> FAbortRequest{false};
    std::atomic<bool> FPlaying{false};
    std::unique_ptr<TTimer> FStateTimer;
    std::atomic<bool> FPlaybackFinished{false};
    std::atomic<bool> FPresented{false};
    UIBackgroundTaskIdentifier bgTaskId = UIBackgroundTaskInvalid;
    UIBackgroundTaskIdentifier newTaskId = UIBackgroundTaskInvalid;

    // ---- The chains. Built by the open; the read thread switches a stream
    // (under FComponentLock, against the end check on the main thread).
    TVideoChain FVideo{*this};
    TAudioChain FAudio{*this};
    TSubtitleChain FSubtitle{*this};
    TAudioFeed FFeed{*this};
    TPresenter FPresenter{*this};
    TMutex FComponentLock;
    // Where playback was when a switch was asked for, in seconds of media.
    std::atomic<double> FSavedPosition{0};

    // ---- Read thread. The requests come from other threads as atomics.
    std::unique_ptr<TConditionVariableCS> continue_read_thread;
    TCriticalSection wait_mutex; // the lock of continue_read_thread
    std::atomic<int64_t> FReadTime{0}; // also read by the interrupt check
    std::atomic<bool> FReadTimedOut{false}; // the interrupt check ended a read that took too long
    std::atomic<bool> queue_attachments_req{false};
    bool FLastPaused = false; // read thread
    std::atomic<int> FReadPauseReturn{0};
    // The seek request, asked for by the main thread (and by the read thread
    // for a switch), taken by the read thread, which reads FSeekReq, FSeekPos
    // and FSeekRel without the lock: they change together under FSeekLock.
    struct TSeekRequest {
        std::atomic<bool> FSeekReq{false};
        std::atomic<int64_t> FSeekPos{0}; // microseconds
        std::atomic<int64_t> FSeekRel{0}; // microseconds; its sign gives the direction
        struct TTarget {
            int64_t pos, rel;
        };
        mutable TMutex FSeekLock;
        // A seek asked for while one is pending, taken after it.
        std::optional<TTarget> FNextSeek GUARDED_BY(FSeekLock);
        void Reset();
    };
    TSeekRequest FSeek;
    // What callers read while the read thread changes the input: the demuxer
    // replaces its programs, and the HTTP protocol its ICY metadata, inside
    // av_read_frame, so the read thread publishes a copy after each read.
    struct TInputInfo {
        struct TProgram {
            std::string name; // the value of its first metadata entry
            std::vector<std::pair<int, AVMediaType>> streams; // stream numbers and their kinds
        };
        std::vector<TProgram> programs;
        std::string icyHeaders, icyPacket;
    };
    TInputInfo FInputInfo GUARDED_BY(FInputInfoLock);
    mutable TMutex FInputInfoLock;
    void* FIcyOptions = nullptr; // the protocol's private data holding ICY metadata; open and read threads

    // ---- Clocks and the pause state. The clocks lock themselves; the pause
    // state changes under FPauseLock, from the main, read, refresh and mixer
    // threads.
    TClock audclk, vidclk, extclk;
    std::atomic<bool> FPaused{false};
    TCriticalSection FPauseLock;
    // Step marks: kVideoStepMark while a stepped picture is still to be shown,
    // kAudioStepMark while a stepped audio frame is still to be played.
    std::atomic<int> FStep{0};
    std::atomic<bool> FInterrupted{false}; // an audio session interruption paused the player

    // ---- The end check (main thread) reads what each thread has played out
    // of what was queued at the end.
    struct TPlayedOut {
        // The serial whose every frame the video or the audio thread has
        // queued, the decoder and the filters drained; -1 for none.
        std::atomic<int> video_drained_serial{-1};
        std::atomic<int> audio_drained_serial{-1};
        // Pictures the refresh thread took from pictq for showing, and of
        // those the ones the main thread has presented.
        std::atomic<int64_t> pictures_taken{0}, pictures_presented{0};
        // The sound device was last given silence: every frame taken before
        // has been handed to it. The feed.
        std::atomic<bool> feed_silent{true};
        void Reset();
    };
    TPlayedOut FPlayedOut;

    // ---- Log: any thread.
    // What the log bridge holds for this player. A member, so a line logged by
    // a worker while the player's destructor runs never calls through the
    // player's own virtual table, which the destructor rewrites.
    class TLogSink final : public IAVLogger {
    public:
        explicit TLogSink(TAVPlayer& Player) : FPlayer(Player) {}
        void Log(int level, const std::string& text) override { FPlayer.TAVPlayer::Log(level, text); }
        int GetLevel() override { return FPlayer.TAVPlayer::GetLevel(); }

    private:
        TAVPlayer& FPlayer;
    };
    TLogSink FLogSink{*this};

private:
    // Filter texts are read by the filter threads while the main thread may
    // replace them: both sides go through this lock.
    mutable TMutex FFilterLock;
    std::string FVideoFilters GUARDED_BY(FFilterLock);
    std::string FAudioFilters GUARDED_BY(FFilterLock);

    mutable TMutex FLastErrorLock;
    std::string FLastErrorMessage GUARDED_BY(FLastErrorLock);
    std::string FInputFailure GUARDED_BY(FLastErrorLock);
};
