// TAVPlayer: the player component. One instance plays one media URL at a
// time and owns everything of that playback: the input, the packet and frame
// queues, the decoders, the worker threads, the clocks, the filter graphs, the
// audio output state and the registered views.
//
// Its methods are defined across the files of player/, each file owning the
// state it works on (opening and closing, stream components, read thread,
// video, refresh, audio, views). The fields below come in blocks by topic,
// each headed by the thread or lock that owns it.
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
//                      FVideoGraphLock down.
//   AudioDeviceLock()  Process-wide, recursive. The shared sound device (open,
//                      close, the count of outputs) and each player's mixer
//                      channel and chunk. The mixer's calls take SDL's audio
//                      lock, inside which the mixer's thread runs the fills.
//                      -> SDL's audio lock -> AudioFeedLock; -> FPauseLock (an
//                      interruption pauses the players).
//   AudioFeedLock()    Process-wide. Every player's audio feed, held around
//                      each fill on the mixer's thread inside SDL's audio lock:
//                      never call SDL or the mixer while holding it. Guards the
//                      feed's state: FAudioStart, the output buffer and its
//                      index, the resampler and its source format, audio_clock
//                      and the sync's running average. -> FPauseLock, sampq's
//                      reader lock.
//   FPauseLock         Recursive. The pause state's read-modify-writes (pause,
//                      play, step) from the main, read, refresh and mixer
//                      threads. -> the clocks' locks.
//   FMutex             Recursive. The view list, the cover image and the size
//                      last given to the views: the main thread, and the
//                      refresh thread for the cover's size. -> FBitmapMutex,
//                      FVideoGraphLock.
//   FBitmapMutex       Held while one view draws.
//   FVideoGraphLock    The video graph and its two ends: the video thread
//                      replaces them under it, other threads read the sink's
//                      size under it. -> FFilterLock.
//   FFilterLock        The two filter texts.
//   FSeek.FSeekLock    The next seek, and the start and end of the pending one.
//   FInputInfoLock     The published copy of the input's programs and ICY
//                      metadata.
//   FIndexListLock     The three index lists.
//   FReleasedLock      The pictures presented and waiting to be freed.
//   wait_mutex         The lock of continue_read_thread.
//   InterruptLock()    Process-wide. Serialises the I/O interrupt checks,
//                      which FFmpeg calls inside its I/O.
//   FLastErrorLock     The last error text. Innermost: a line may be logged
//                      under any other lock.
//   Inside their classes, innermost too: a TFrameQueue's reader lock -> its
//   mutex -> a TClock's lock (the refresh thread sets the video clock under
//   pictq's mutex); a TAVPacketQueue's lock.
//   From FBitmapMutex down, a lock takes no other but FLastErrorLock (and
//   FVideoGraphLock FFilterLock).
//
// The compiler checks the fields marked GUARDED_BY (clang, -Wthread-safety).
#pragma once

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
#include "player/AudioFeed.h"
#include "player/Clock.h"
#include "player/FrameQueue.h"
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

// One stream of the open input: the stream, its decoder's name and its metadata lines.
class TAVStreamProperties : public TObject {
public:
    explicit TAVStreamProperties(AVStream* AStream);

    AVStream* Stream() const { return FStream; }
    const TStringList& Metas() const { return FMetas; }
    void SetMetas(const TStrings& Value) { FMetas.Assign(Value); }
    const std::string& CodecName() const { return FCodecName; }

private:
    AVStream* FStream;
    TStringList FMetas;
    std::string FCodecName;
};

// A copy of the list hands out the same descriptions, which never change.
using TAVStreamPropertiesList = std::vector<std::shared_ptr<const TAVStreamProperties>>;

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
    TBitmap& CoverImage() { return FCoverImage; }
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
    AVCodecContext* VideoCodecCtx() const { return OpenInProgress() ? nullptr : FVideoCodecCtx.load(); }
    AVCodecContext* AudioCodecCtx() const { return OpenInProgress() ? nullptr : FAudioCodecCtx.load(); }
    // The read thread drops an entry whose switch failed, while the caller reads.
    int VideoStreamCount() const { return ListSize(&TAVPlayer::FVideoIdxList); }
    int AudioStreamCount() const { return ListSize(&TAVPlayer::FAudioIdxList); }
    int SubtitleStreamCount() const { return ListSize(&TAVPlayer::FSubtitleIdxList); }
    double Duration() const { return FDuration; }
    void SetDuration(double Value) { FDuration = Value; }
    double Position();
    void SetPosition(double Value);
    int VideoWidth();
    int VideoHeight();
    bool Paused() const { return FPaused; }
    bool Playing() const { return FPlaying; }
    int VideoStreamIndex() const { return FVideoStreamIndex; }
    void SetVideoStreamIndex(int Value);
    int AudioStreamIndex() const { return FAudioStreamIndex; }
    void SetAudioStreamIndex(int Value);
    int SubtitleStreamIndex() const { return FSubtitleStreamIndex; }
    void SetSubtitleStreamIndex(int Value);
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
    TAVStreamPropertiesList VideoStreamProperties() const { return PropertyList(&TAVPlayer::FVideoPropList); }
    TAVStreamPropertiesList AudioStreamProperties() const { return PropertyList(&TAVPlayer::FAudioPropList); }
    TAVStreamPropertiesList SubtitleStreamProperties() const { return PropertyList(&TAVPlayer::FSubtitlePropList); }
    bool FilterChanged() const { return FVideoFiltersChanged || FAudioFiltersChanged; }
    double FPS() const { return FFps; }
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
    friend class TAudioFeed;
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

    // Frame queues.
    void FlushSampleQueue();
    void FlushPictureQueue();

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
    static int IndexOfStream(const std::vector<int>& list, int n);
    void DropVideoStream();
    void DropAudioStream();
    void DropSubtitleStream();
    // Stops every worker and releases the input, the queues and the
    // components, whatever of them exists.
    void ReleaseInput();
    void EndBackgroundTask();
    // Cancels an asynchronous open still running and waits for its thread.
    void FinishOpenThread();
    // Whether an asynchronous open is running: the input is its own until then.
    bool OpenInProgress() const { return FOpenThread && !FOpenThread->Finished(); }
    // Forgets everything of a playback but its settings: the requests, the
    // pause state and the engine's own parts below. The one reset of an open
    // and of a close; no worker runs then.
    void ResetPlaybackState();
    // Recomputes Playing after a worker object was created or freed.
    void UpdatePlaying() { FPlaying = FReadThread || viddec || auddec; }
    // Logs a failure of a running playback and raises OnPlaybackError.
    void ReportPlaybackError(const std::string& message);
    void DoStart();
    void DoConnectionError();

    // Stream components.
    AVCodecContext* OpenComponentCodec(AVStream* st, bool video, bool refcounted);
    bool CanUseHardwareDecoder(AVCodecContext* ctx);
    bool OpenVideoDecoder();
    bool OpenAudioDecoder();
    bool OpenSubtitleDecoder();
    void CloseVideoDecoder();
    void CloseAudioDecoder();
    void CloseSubtitleDecoder();
    // Stream numbers of the selected entries; -1 for none.
    int VideoStreamNumber() const;
    int AudioStreamNumber() const;
    int SubtitleStreamNumber() const;
    int ListSize(std::vector<int> TAVPlayer::*list) const
    {
        TLockGuard lock(FIndexListLock);
        return static_cast<int>((this->*list).size());
    }
    TAVStreamPropertiesList PropertyList(TAVStreamPropertiesList TAVPlayer::*list) const
    {
        TLockGuard lock(FIndexListLock);
        return this->*list;
    }

    // Read thread requests.
    void RequestSeek(int64_t pos, int64_t rel);
    // The read thread is done with the pending seek; a seek asked for meanwhile becomes pending.
    void EndSeekRequest();
    void SignalContinueRead();
    void WaitContinueRead();
    // The read thread publishes what callers read of the input.
    void PublishInputInfo();

    // Video decoding and filter graph.
    int GetVideoFrame(AVFrame* Frame);
    void ConfigureVideoFilters(AVFrame* Frame);
    // Whether playback has gone past a decoded frame (of the video stream's
    // time base) that no graph can show: it is let go when it would have
    // been due. Also when no clock will ever run.
    bool PlaybackPassed(const AVFrame* Frame) const;
    void FreeVideoFilterGraph();
    int QueuePicture(AVFrame* Frame, double Pts, double Duration, int64_t Pos, int Serial);
    AVFilterContext* InsertFilter(const char* Name, const char* Args, AVFilterContext* Last)
        REQUIRES(FVideoGraphLock);
    // The graph's ends for the video thread, which alone replaces them and so
    // reads them without the lock.
    AVFilterContext* VideoGraphSource() const NO_THREAD_SAFETY_ANALYSIS { return filt_src; }
    AVFilterContext* VideoGraphSink() const NO_THREAD_SAFETY_ANALYSIS { return filt_out; }
    std::pair<int, int> VideoSize();
    void ReleasePicture(AVFrame*& Frame);
    void FreeReleasedPictures();

    // Audio decoding and filter graph.
    int ConfigureAudioFilters(bool ForceOutputFormat);
    void FreeAudioFilterGraph();
    double AudioGraphTime(double out) const;

    // Audio output.
    // Gets back an output that an interruption took from a paused player.
    void RestoreAudioOutput();
    bool HasMovingPictures() const; // a video stream, not a cover picture

    // Presentation.
    void PaceVideoFrames();
    bool StepHoldsPicture();
    bool SegmentStartHolds(const TVideoFrame* vp);
    void AlignWithMaster();
    void DropPicture(TVideoFrame* vp);
    void DisplayVideo();
    void DisplayPicture();
    void PresentFrame();
    void DoVideoDisplay(AVFrame* Frame);
    void DrawToView(IAVView* View);
    void PresentCover();
    void PresentCoverFrame();
    void ResizeViews();
    void ApplyCoverSize();

    // Subtitles.
    void DrainSubtitleQueue();
    void DoSubtitle(const std::string& Text, const std::string& Ass);
    // The refresh pass's two subtitle steps: the head subtitle with the
    // picture of slot vp, and the expiry at the picture taken next.
    void ShowSubtitle(TVideoFrame* vp);
    void ExpireSubtitles(const TVideoFrame* vp);
    struct TPaletteEntry {
        uint8_t alpha, red, green, blue;
    };
    // A bitmap subtitle's palette holds 0xAARRGGBB entries.
    static TPaletteEntry PaletteLookup(uint8_t Index, const uint32_t* Palette);
    static int BlendComponent(int Alpha, int Old, int New, int Shift);
    static void BlendSubtitleRect(TVideoFrame* vp, const AVSubtitleRect* Rect);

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
    // read them, the numbers and flags as atomics.
    std::string FInputFormat; // main thread; an open reads FOpenSettings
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
    int FSwsFlags = SWS_BICUBIC; // the scaler flags of the video graph's own conversions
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
    // TAVOpenThread, TAVRefreshThread, TAVReadThread; the subtitle thread
    // belongs to its decoder.
    std::unique_ptr<TThread> FOpenThread;
    std::unique_ptr<TThread> FRefreshThread;
    std::unique_ptr<TThread> FReadThread;
    TThread* FSubtitleThread = nullptr;
    std::atomic<bool> FAbortRequest{false};
    std::atomic<bool> FPlaying{false};
    std::unique_ptr<TTimer> FStateTimer;
    std::atomic<bool> FPlaybackFinished{false};
    std::atomic<bool> FPresented{false};
    UIBackgroundTaskIdentifier bgTaskId = UIBackgroundTaskInvalid;
    UIBackgroundTaskIdentifier newTaskId = UIBackgroundTaskInvalid;

    // ---- Streams and components. Chosen by the open; switched by the read
    // thread, which also closes and opens the components then (under
    // FComponentLock); the indexes and switch flags are set by the main thread.
    std::vector<int> FVideoIdxList GUARDED_BY(FIndexListLock);
    std::vector<int> FAudioIdxList GUARDED_BY(FIndexListLock);
    std::vector<int> FSubtitleIdxList GUARDED_BY(FIndexListLock);
    mutable TMutex FIndexListLock;
    TAVStreamPropertiesList FVideoPropList GUARDED_BY(FIndexListLock);
    TAVStreamPropertiesList FAudioPropList GUARDED_BY(FIndexListLock);
    TAVStreamPropertiesList FSubtitlePropList GUARDED_BY(FIndexListLock);
    std::atomic<int> FAudioStreamIndex{-1};
    std::atomic<int> FVideoStreamIndex{-1};
    std::atomic<int> FSubtitleStreamIndex{-1};
    std::atomic<bool> FAudioStreamChanged{false};
    std::atomic<bool> FVideoStreamChanged{false};
    std::atomic<bool> FSubtitleStreamChanged{false};
    std::atomic<double> FSavedPosition{0};
    std::atomic<AVStream*> FVideoStream{nullptr};
    std::atomic<AVStream*> FAudioStream{nullptr};
    std::atomic<AVStream*> FSubtitleStream{nullptr};
    std::atomic<AVCodecContext*> FVideoCodecCtx{nullptr};
    std::atomic<AVCodecContext*> FAudioCodecCtx{nullptr};
    std::atomic<AVCodecContext*> FSubtitleCodecCtx{nullptr};
    std::unique_ptr<TDecoder> auddec, viddec, subdec;
    InputStream FInputStream{};
    TMutex FComponentLock;
    // The size the video decoder opened with, for VideoWidth and VideoHeight
    // until the first picture's graph exists: the decoder thread changes its
    // context while they read.
    std::atomic<int> FDecoderWidth{0}, FDecoderHeight{0};
    // Why the sound output could not be opened, when it could not. Opening threads.
    std::string FAudioOutputFailure;

    // ---- Packet and frame queues. Made by the open, freed by the close.
    std::unique_ptr<TAVPacketQueue> FAudioQ, FVideoQ, FSubtitleQ;
    std::unique_ptr<TFrameQueue> pictq, subpq, sampq;
    std::unique_ptr<TConditionVariableCS> continue_read_thread;
    TCriticalSection wait_mutex; // the lock of continue_read_thread

    // ---- Read thread. The requests come from other threads as atomics.
    std::atomic<int64_t> FReadTime{0}; // also read by the interrupt check
    std::atomic<bool> FReadTimedOut{false}; // the interrupt check ended a read that took too long
    std::atomic<bool> queue_attachments_req{false};
    bool FLastPaused = false;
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
    std::atomic<double> frame_timer{0}; // refresh thread; also moved on by a resume on the main thread
    std::atomic<bool> FPaused{false};
    TCriticalSection FPauseLock;
    // Step marks: kVideoStepMark while a stepped picture is still to be shown,
    // kAudioStepMark while a stepped audio frame is still to be played.
    std::atomic<int> FStep{0};
    std::atomic<bool> FInterrupted{false}; // an audio session interruption paused the player

    // ---- Video thread: decoding and the filter graph.
    AVFilterGraph* video_graph GUARDED_BY(FVideoGraphLock) = nullptr;
    AVFilterContext* filt_src GUARDED_BY(FVideoGraphLock) = nullptr;
    AVFilterContext* filt_out GUARDED_BY(FVideoGraphLock) = nullptr;
    mutable TMutex FVideoGraphLock;
    double frame_last_returned_time = 0;
    double frame_last_filter_delay = 0;
    // How the video graph maps decoded times onto the times it puts out
    // ("setpts" speeds): two points of the current graph and serial, first
    // and latest.
    struct TFilterTimeMap {
        int serial = -1;
        double in0 = 0, out0 = 0, in1 = 0, out1 = 0;
        void Reset() { serial = -1; }
        void Add(double in, double out, int Serial);
        // The graph's time for a decoded time; NaN while unknown.
        double Map(double in, int Serial) const;
        // The graph's seconds per decoded second; NaN while unknown.
        double Rate() const;
    };
    TFilterTimeMap FFilterTimeMap;
    // The last rate the map knew, for Position on other threads; NaN before.
    std::atomic<double> FVideoLineRate{std::numeric_limits<double>::quiet_NaN()};
    // The filter delays of the last pictures. The early drop expects the next
    // picture to take their median: one slow conversion (a fresh buffer, a
    // moment without a core) says little about the next. None until a few
    // are known.
    struct TFilterDelays {
        static constexpr int kCount = 5;
        static constexpr int kEnough = 3;
        double values[kCount] = {};
        int count = 0, next = 0;
        void Reset() { count = next = 0; }
        void Add(double delay);
        double Median() const;
    };
    TFilterDelays FFilterDelays;
    std::atomic<bool> FDecodedRGBA{false}; // the video decoder itself puts out RGBA; read by views
    // The segment (serial) of which the video gives no picture for now: its
    // decoder takes packets without giving one, drains without one, or its
    // filters do not build. The sound then starts without waiting for a
    // picture. Video thread; -1 for none.
    std::atomic<int> FVideoBlankSerial{-1};
    // Written by the video thread, read by views; 8-byte aligned so the atomic
    // needs no lock.
    struct alignas(8) TSar {
        int num = 0;
        int den = 1;
    };
    std::atomic<TSar> FSar{}; // of the last queued picture
    // Pictures drawn and done with, freed by the video thread before its next
    // conversion: freed where they were drawn, they waited on the filter's
    // buffer pool while the video thread zeroed a new buffer under its lock.
    std::vector<AVFrame*> FReleasedPictures GUARDED_BY(FReleasedLock);
    TMutex FReleasedLock;

    // ---- Refresh thread: pacing and presentation; the main thread presents.
    std::atomic<bool> FRefresh{false}; // a pass is busy
    TVideoFrame* FCurrentVP = nullptr;
    AVFrame* FFrameCover = nullptr;
    double FFPSTime = 0;
    std::atomic<double> FFps{0};
    int FFrameNumber = 0;
    // A picture came on screen since the picture queue was last flushed: till
    // then the video clock may still be on the time line of a replaced graph.
    std::atomic<bool> FShownSinceFlush{false};
    // The media time of the picture on screen; NaN when none of the current
    // segment is. Read by the stream setters.
    std::atomic<double> FShownMediaTime{std::numeric_limits<double>::quiet_NaN()};
    // The step hold: since when the picture after a stepped one waits for
    // the sound's step; -1 while none waits. Refresh thread only.
    struct TStepHold {
        double start = -1;
        void Reset() { start = -1; }
    };
    TStepHold FStepHold;
    // The segment-start hold: a segment's first picture, and with it the
    // segment's clock and sound, waits until the pictures after it are made.
    // The segment it holds and since when; -1 while none. Refresh thread only.
    struct TSegmentStartHold {
        int serial = -1;
        double start = 0;
        void Reset() { serial = -1; }
    };
    TSegmentStartHold FSegmentStartHold;

    // ---- Views. Main thread; FMutex guards what the refresh thread reads too.
    TCriticalSection FMutex;
    std::vector<IAVView*> FViewList GUARDED_BY(FMutex);
    TBitmap FCoverImage GUARDED_BY(FMutex);
    // The size that the last graph build gave the views, 0 x 0 once they
    // were given another (the cover's, none at a close).
    struct TViewSize {
        int width = 0, height = 0;
        void Reset() { width = height = 0; }
    };
    TViewSize FViewsGraphSize GUARDED_BY(FMutex);
    TMutex FBitmapMutex; // held while one view draws
    AVFrame* FFrameRGB = nullptr; // owns no pixels: pointed at a mapped bitmap while DrawVideo copies

    // ---- Audio thread: decoding and the filter graph.
    AVFilterGraph* agraph = nullptr;
    AVFilterContext* in_audio_filter = nullptr;
    AVFilterContext* out_audio_filter = nullptr;
    TAudioParams audio_filter_src;
    // The audio graph's time line: the tempo of its "atempo" chain and the
    // first time it was fed, which "atempo" counts its output from, and the
    // serial it was built for. Audio thread, and the component's open; the
    // main thread reads the tempo.
    struct TAudioTimeLine {
        std::atomic<double> tempo{1.0};
        double start = 0;
        bool started = false;
        int serial = -1;
        void Reset();
    };
    TAudioTimeLine FAudioLine;
    // Audio of that serial that ends before the time (seconds) is decoded
    // and not played: a switched stream goes on from the position. Written by
    // the read thread before it starts the audio thread.
    struct TAudioSkip {
        int serial = -1;
        double until = 0;
        void Reset() { *this = {}; }
    };
    TAudioSkip FAudioSkip;

    // ---- Audio output: the feed, on the mixer's thread under AudioFeedLock.
    TAudioFeed FFeed{*this};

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
