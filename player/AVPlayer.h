// TAVPlayer: the player component. One instance plays one media URL at a
// time and owns everything of that playback: the input, the packet and frame
// queues, the decoders, the worker threads, the clocks, the filter graphs, the
// audio output state and the registered views.
//
// Its methods are defined across the files of player/, each file owning the
// state it works on (opening and closing, stream components, read thread,
// video, refresh, audio, views).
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
}

#include "AVPacketQue.h"
#include "Clock.h"
#include "CmdUtils.h"
#include "FrameQueue.h"
#include "Views.h"
#include "avlib.h"
#include "fmx/Bitmap.h"
#include "rtl/Classes.h"
#include "rtl/Sync.h"
#include "rtl/Thread.h"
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

// An audio format.
struct TAudioParams {
    int freq = 0;
    int channels = 0;
    int64_t channel_layout = 0;
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    int frame_size = 0;
    int bytes_per_sec = 0;
};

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

using TAVStreamPropertiesList = std::vector<std::unique_ptr<TAVStreamProperties>>;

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

// Taken by every player's audio feed on the mixer's thread, and by whoever
// changes what the feed reads.
TCriticalSection& AudioFeedLock();

// The shared output device. Opening and closing it, and the count of output
// opens since it was opened (0 while it is closed), go under this lock.
std::recursive_mutex& AudioDeviceLock();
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
// order after the media unit's initialisation.
void AVPlayerInitialization();
void AVPlayerFinalization();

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
    AVCodecContext* VideoCodecCtx() const { return FVideoCodecCtx; }
    AVCodecContext* AudioCodecCtx() const { return FAudioCodecCtx; }
    // The read thread drops an entry whose switch failed, while the caller reads.
    int VideoStreamCount() const { return ListSize(FVideoIdxList); }
    int AudioStreamCount() const { return ListSize(FAudioIdxList); }
    int SubtitleStreamCount() const { return ListSize(FSubtitleIdxList); }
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
    const TStringList& Metadatas() const { return FMetadatas; }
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
    const TAVStreamPropertiesList& VideoStreamProperties() const { return FVideoPropList; }
    const TAVStreamPropertiesList& AudioStreamProperties() const { return FAudioPropList; }
    const TAVStreamPropertiesList& SubtitleStreamProperties() const { return FSubtitlePropList; }
    bool FilterChanged() const { return FVideoFiltersChanged || FAudioFiltersChanged; }
    double FPS() const { return FFps; }
    int64_t AudioCallbackTime() const { return FAudioCallbackTime; }
    int AudioWriteBufSize() const { return audio_write_buf_size; }
    int ProgramCount() const;

    // The text of the last error-level line logged for this player, or of the
    // last failed open; empty at the start of each open.
    std::string LastErrorMessage() const;
    // Whether the input opened last has given anything to see or hear: a
    // picture of its own presented, or a block of its sound taken for output.
    bool Presented() const { return FPresented; }
    // Whether Position reads where playback is: no seek is pending and the
    // master clock runs on the current segment. After a seek it reads the old
    // position, then 0, until then.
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
    friend void AudioInterruptionBegin();
    friend void AudioInterruptionEnd();

    void SetLastErrorMessage(const std::string& text);
    void StateTimerHandler(TObject* Sender);
    // The end of the input has been reached and what was queued then has
    // been shown and handed to the sound device. Main thread.
    bool QueuedPlaybackDone();
    void InitPlayer();

    // Clocks and synchronisation.
    int MasterSyncType() const;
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
    void AddMetadata(AVDictionary* dict);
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
    // Forgets the requests and pause state of a playback.
    void ClearPlaybackState();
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

    // Read thread requests.
    void RequestSeek(int64_t pos, int64_t rel);
    // The read thread is done with the pending seek; a seek asked for meanwhile becomes pending.
    void EndSeekRequest();
    void SignalContinueRead();
    void WaitContinueRead();

    // Video decoding and filter graph.
    int GetVideoFrame(AVFrame* Frame);
    void ConfigureVideoFilters(AVFrame* Frame);
    void FreeVideoFilterGraph();
    int QueuePicture(AVFrame* Frame, double Pts, double Duration, int64_t Pos, int Serial);
    AVFilterContext* InsertFilter(const char* Name, const char* Args, AVFilterContext* Last);

    // Audio decoding and output.
    int ConfigureAudioFilters(bool ForceOutputFormat);
    void FreeAudioFilterGraph();
    void OpenAudioOutput();
    // Gets back an output that an interruption took from a paused player.
    void RestoreAudioOutput();
    static void MixerEffectCallback(int chan, void* stream, int len, void* udata) noexcept;
    static void MixerEffectDone(int chan, void* udata) noexcept;
    void FillAudio(uint8_t* stream, int len);
    int FetchAudioFrame();
    int CorrectAudioSamples(int nb_samples);
    void FreeResampler();
    void SetupAudioOutput();
    void CloseAudioOutput();

    // Presentation.
    void PaceVideoFrames();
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

    // Stream numbers of the selected entries; -1 for none.
    int VideoStreamNumber() const;
    int AudioStreamNumber() const;
    int SubtitleStreamNumber() const;

    std::pair<int, int> VideoSize();

    // The start of the play range in microseconds.
    int64_t PlayRangeStart() const;
    // Position and its setter for the player's own threads, which run only
    // while an input is open.
    double PlayingPosition();
    // Backward: to the key frame at or before Value, never past it.
    void SeekPosition(double Value, bool Backward = false);
    // Where playback is, in seconds of media (not of a speed filter's time
    // line) from the start of the play range: a pending seek's target, else
    // the picture on screen, else the sound heard.
    double MediaPosition();

    std::atomic<int64_t> FReadTime{0};
    AVFrame* FFrameCover = nullptr;
    double FFPSTime = 0;
    std::atomic<double> FFps{0};
    int FFrameNumber = 0;
    std::atomic<bool> queue_attachments_req{false};
    bool FBlockOpen = true;
    UIBackgroundTaskIdentifier bgTaskId = UIBackgroundTaskInvalid;
    UIBackgroundTaskIdentifier newTaskId = UIBackgroundTaskInvalid;
    TAVSeekMode FSeekMode = smKeyFrame;
    TAVSeekPositionMode FSeekPositionMode = spDefault;
    double max_frame_duration = 0;
    bool FIsRealTime = false;
    uint8_t chunk_buffer[1024] = {};
    void* chunk_movie = nullptr; // the mixer chunk
    int mix_movie_channel = -1;
    // How the video graph maps decoded times onto the times it puts out
    // ("setpts" speeds): two points of the current graph and serial, first
    // and latest. Video thread only.
    struct TFilterTimeMap {
        int serial = -1;
        double in0 = 0, out0 = 0, in1 = 0, out1 = 0;
        void Reset() { serial = -1; }
        void Add(double in, double out, int Serial);
        // The graph's time for a decoded time; NaN while unknown.
        double Map(double in, int Serial) const;
    };
    TFilterTimeMap FFilterTimeMap;
    std::atomic<bool> FDecodedRGBA{false}; // the video decoder itself puts out RGBA
    // A picture came on screen since the picture queue was last flushed: till
    // then the video clock may still be on the time line of a replaced graph.
    std::atomic<bool> FShownSinceFlush{false};
    // Pictures drawn and done with, freed by the video thread before its next
    // conversion: freed where they were drawn, they waited on the filter's
    // buffer pool while the video thread zeroed a new buffer under its lock.
    std::mutex FReleasedLock;
    std::vector<AVFrame*> FReleasedPictures;
    void ReleasePicture(AVFrame*& Frame);
    void FreeReleasedPictures();
    double step_hold_start = -1; // refresh thread: since when a stepped picture waits for the sound's
    bool StepHoldsPicture();
    // The audio graph's tempo ("atempo" chain) and the first time it was fed,
    // which "atempo" counts its output from. Audio thread, and the open.
    std::atomic<double> audio_graph_tempo{1.0}; // also read by the read thread
    double audio_graph_start = 0;
    bool audio_graph_started = false;
    int audio_graph_serial = -1;
    // The feed waits for the first picture of a new segment, or of a rebuilt
    // graph's time line, up to a limit; then it starts where that picture is.
    int audio_wait_serial = -1;
    int64_t audio_wait_start = 0;
    bool audio_catch_up = false; // the feed waited: its first frame is put where the picture is
    bool audio_line_wait = false; // waiting for a picture of the rebuilt video graph
    std::atomic<bool> FAudioGraphRebuilt{false}; // the audio thread rebuilt for new filters: a new time line
    // The mixer hands each device buffer to the fill in pieces, in order: how
    // much of the buffer the pieces before this one took, and how many bytes
    // are heard before the next byte the fill writes.
    int audio_fill_pos = 0;
    int audio_ear_bytes = 0;
    int audio_buf_skip = 0;   // bytes of the fetched block already past when it starts
    // The sound of a new segment starts with its picture, so it is heard a
    // device latency behind it; the first clock after the catch-up asks the
    // pictures to move onto it once (refresh thread), inside the dead band.
    bool audio_clock_restarted = false;
    std::atomic<bool> FAlignWithMaster{false};
    void AlignWithMaster();
    bool AudioWaitsForPicture();
    enum class TCatchUp { Play, Drop, Wait };
    TCatchUp CatchUpWithPicture(const TVideoFrame* af);
    double AudioGraphTime(double out) const;
    double frame_last_returned_time = 0;
    double frame_last_filter_delay = 0;
    std::unique_ptr<TConditionVariableCS> continue_read_thread;
    std::atomic<bool> FAudioStreamChanged{false};
    std::atomic<bool> FVideoStreamChanged{false};
    std::atomic<double> FSavedPosition{0};
    std::atomic<bool> FRefresh{false};
    std::atomic<int> FStep{0}; // 2: a stepped picture is due, 1: a stepped audio frame is due
    TVideoFrame* FCurrentVP = nullptr;
    std::unique_ptr<TFrameQueue> pictq;
    std::atomic<bool> FInterrupted{false};
    AVFilterGraph* video_graph = nullptr;
    AVFilterGraph* agraph = nullptr;
    AVFilterContext* filt_src = nullptr;
    AVFilterContext* filt_out = nullptr;
    std::atomic<bool> FSubtitleStreamChanged{false};
    TAudioParams audio_src, audio_tgt, audio_filter_src;
    SwrContext* FSwrCtx = nullptr;
    double audio_clock = 0;
    std::atomic<int> audio_clock_serial{-1}; // also reset by the open while the feed runs
    double audio_diff_cum = 0;
    int audio_diff_avg_count = 0;
    uint8_t* FAudioBuf = nullptr;
    unsigned audio_buf1_size = 0;
    uint8_t FSilenceBuf[1024] = {};
    uint8_t* FAudioBuf1 = nullptr;
    // The frame whose samples FAudioBuf may point into: the block outlives the
    // fill that fetched it, and a flush of sampq must not free it.
    struct TFrameFree {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    std::unique_ptr<AVFrame, TFrameFree> FAudioFrame{av_frame_alloc()};
    std::atomic<bool> FAudioOutputReleased{false}; // an interruption closed the output of a paused player
    std::atomic<bool> FAudioFeedFailed{false};     // a failed fill was reported; cleared by the next good one
    std::atomic<int64_t> FAudioCallbackTime{0};
    std::atomic<bool> FSeekReq{false};
    std::atomic<int64_t> FSeekPos{0};
    std::atomic<int64_t> FSeekRel{0};
    // A seek asked for while one is pending, taken after it; under FSeekLock,
    // which also covers the pending request's start and end.
    struct TSeekRequest {
        int64_t pos, rel;
    };
    std::optional<TSeekRequest> FNextSeek;
    std::mutex FSeekLock;
    std::atomic<bool> FAbortRequest{false};
    std::atomic<bool> FPaused{false};
    bool FLastPaused = false;
    std::atomic<int> FReadPauseReturn{0};
    std::unique_ptr<TAVPacketQueue> FAudioQ, FVideoQ;
    std::unique_ptr<TFrameQueue> subpq, sampq;
    std::unique_ptr<TDecoder> auddec, viddec, subdec;
    std::unique_ptr<TAVPacketQueue> FSubtitleQ;
    int FAudioHWBufSize = 0;
    unsigned FAudioBufSize = 0;
    int audio_buf_index = 0;
    std::atomic<int> audio_write_buf_size{0};
    double audio_diff_threshold = 0;
    double audio_diff_avg_coef = 0;
    std::atomic<int> FAudioStreamIndex{-1};
    std::atomic<int> FVideoStreamIndex{-1};
    std::atomic<int> FSubtitleStreamIndex{-1};
    std::vector<int> FVideoIdxList, FAudioIdxList, FSubtitleIdxList;
    std::atomic<AVStream*> FVideoStream{nullptr};
    std::atomic<AVStream*> FAudioStream{nullptr};
    std::atomic<AVStream*> FSubtitleStream{nullptr};
    AVCodecContext* FVideoCodecCtx = nullptr;
    AVCodecContext* FAudioCodecCtx = nullptr;
    AVCodecContext* FSubtitleCodecCtx = nullptr;
    AVFormatContext* FIc = nullptr;
    AVDictionary* format_opts = nullptr;
    AVDictionary* codec_opts = nullptr;
    std::string FMovie;
    bool FInitPaused = false;
    // TAVOpenThread, TAVRefreshThread, TAVReadThread; the subtitle thread
    // belongs to its decoder.
    std::unique_ptr<TThread> FOpenThread;
    std::unique_ptr<TThread> FRefreshThread;
    std::unique_ptr<TThread> FReadThread;
    TThread* FSubtitleThread = nullptr;
    AVInputFormat* FFormat = nullptr;
    AVPacket FFlushPkt{};
    AVPacket FEofPkt{};
    std::string FInputFormat;
    std::atomic<double> FDuration{0}; // also read while an open on its own thread sets it
    int FThreadCount = 1;
    std::unique_ptr<TTimer> FStateTimer;
    std::atomic<double> frame_timer{0}; // also moved on by a resume on the main thread
    int FSwsFlags = 4;
    std::atomic<bool> FFrameDrop{true};
    TCriticalSection FMutex; // the view list and the cover image
    std::vector<IAVView*> FViewList;
    std::atomic<bool> FVideoFiltersChanged{false};
    std::atomic<bool> FPlaybackFinished{false};
    std::atomic<bool> FPresented{false};
    std::atomic<bool> FAudioFiltersChanged{false};
    AVFilterContext* in_audio_filter = nullptr;
    AVFilterContext* out_audio_filter = nullptr;
    TStringList FMetadatas;
    std::atomic<double> FVolume{1.0};
    std::atomic<TAVLogLevel> FLogLevel{llWarning};
    TStringList FOptions;
    std::atomic<int64_t> FStartTime{AV_NOPTS_VALUE};
    std::atomic<int64_t> FEndTime{AV_NOPTS_VALUE};
    TBitmap FCoverImage;
    // The size that the last graph build gave the views, 0 x 0 once they
    // were given another (the cover's, none at a close).
    std::atomic<int> FViewsGraphWidth{0}, FViewsGraphHeight{0};
    std::atomic<bool> FInfinite{false};
    std::atomic<TAVClock> FClockType{clAudio};
    bool FDisableVideo = false;
    TAVStreamPropertiesList FVideoPropList, FAudioPropList, FSubtitlePropList;
    bool FDisableAudio = false;
    bool FDisableSubtitle = false;
    AVFrame* FFrameRGB = nullptr; // owns no pixels: pointed at a mapped bitmap while DrawVideo copies
    TClock audclk, vidclk, extclk;
    // Written by the video thread, read by views; 8-byte aligned so the atomic
    // needs no lock.
    struct alignas(8) TSar {
        int num = 0;
        int den = 1;
    };
    std::atomic<TSar> FSar{};
    InputStream FInputStream{};
    std::atomic<bool> FRGBMode{true};
    TMutex FBitmapMutex; // held while one view draws
    std::atomic<bool> FHardwareAccelerated{true};
    std::atomic<int> FTimeout{15};
    std::atomic<bool> FForceYv12{false};
    TCriticalSection wait_mutex; // the lock of continue_read_thread

    // What callers read while the worker threads change the input, and what
    // tells them where playback is and when it has ended. Reset together at
    // each open and close (ResetCallerState).
    struct TInputInfo {
        struct TProgram {
            std::string name; // the value of its first metadata entry
            std::vector<std::pair<int, AVMediaType>> streams; // stream numbers and their kinds
        };
        std::vector<TProgram> programs;
        std::string icyHeaders, icyPacket;
    };
    // The demuxer replaces its programs, and the HTTP protocol its ICY
    // metadata, inside av_read_frame: the read thread publishes a copy after
    // each read, which the getters read. Under FInputInfoLock.
    TInputInfo FInputInfo;
    mutable std::mutex FInputInfoLock;
    void* FIcyOptions = nullptr; // the protocol's private data holding ICY metadata; open and read threads
    void PublishInputInfo();
    // The size the video decoder opened with, for VideoWidth and VideoHeight
    // until the first picture's graph exists: the decoder thread changes its
    // context while they read.
    std::atomic<int> FDecoderWidth{0}, FDecoderHeight{0};
    // The media time of the picture on screen; NaN when none of the current
    // segment is. Refresh thread, read by the stream setters.
    std::atomic<double> FShownMediaTime{std::numeric_limits<double>::quiet_NaN()};
    // The serial whose every frame the video and the audio thread have
    // queued, the decoder and the filters drained; -1 for none. Read by the
    // end check.
    std::atomic<int> FVideoDrainedSerial{-1}, FAudioDrainedSerial{-1};
    // Pictures the refresh thread took from pictq for showing, and of those
    // the ones the main thread has presented.
    std::atomic<int64_t> FPicturesTaken{0}, FPicturesPresented{0};
    // The sound device was last given silence: every frame taken before has
    // been handed to it. Mixer thread; read by the end check.
    std::atomic<bool> FAudioFeedSilent{true};
    // Why the sound output could not be opened, when it could not. Opening threads.
    std::string FAudioOutputFailure;
    // Audio of that serial that ends before the time (seconds) is decoded
    // and not played: a switched stream goes on from the position. Written by
    // the read thread before it starts the audio thread.
    struct TAudioSkip {
        int serial = -1;
        double until = 0;
    } FAudioSkip;
    // Taken by the read thread while it switches streams, and by the end
    // check, which reads the components.
    std::mutex FComponentLock;
    void ResetCallerState();

    // Guards the video graph's replacement against readers on other threads
    // (VideoWidth and VideoHeight read its sink).
    mutable std::mutex FVideoGraphLock;

    // Serialises the pause state's changes: pausing, playing and stepping
    // arrive from the main, read, refresh and mixer threads.
    std::recursive_mutex FPauseLock;
    std::atomic<bool> FPlaying{false};
    // Taken by the read thread when it drops an index-list entry, and by the
    // readers of the lists' sizes.
    mutable std::mutex FIndexListLock;
    int ListSize(const std::vector<int>& list) const
    {
        std::lock_guard lock(FIndexListLock);
        return static_cast<int>(list.size());
    }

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
    mutable std::mutex FFilterLock;
    std::string FVideoFilters;
    std::string FAudioFilters;

    mutable std::mutex FLastErrorLock;
    std::string FLastErrorMessage;
};
