// The player's worker threads. Each keeps its player and runs one loop until
// the player's abort flag (or, for decoder threads, its aborted queue) ends it.
#pragma once

#include "AVPlayer.h"

// Runs one open procedure; created running.
class TAVOpenThread : public TThread {
public:
    explicit TAVOpenThread(TAVPlayer* Player) : TThread(false), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    TAVPlayer* FPlayer;
};

// Demultiplexes the input into the packet queues; created running.
class TAVReadThread : public TThread {
public:
    explicit TAVReadThread(TAVPlayer* Player) : TThread(false), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    void PushEofPacket();
    void SwitchStreams();

    bool last_pkt_in_range = false;
    TAVPlayer* FPlayer;
    int infinite_buffer = -1;
    int FLastPktType = 0; // 1 audio, 2 video
};

// Paces pictures against the master clock and hands them to the main thread;
// created running.
class TAVRefreshThread : public TThread {
public:
    explicit TAVRefreshThread(TAVPlayer* Player) : TThread(false), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    TAVPlayer* FPlayer;
};

// Decoder threads: created suspended by the stream components, started by the
// read thread.
class TAVVideoThread : public TThread {
public:
    explicit TAVVideoThread(TAVPlayer* Player) : TThread(true), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    TAVPlayer* FPlayer;
};

class TAVAudioThread : public TThread {
public:
    explicit TAVAudioThread(TAVPlayer* Player) : TThread(true), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    TAVPlayer* FPlayer;
};

class TAVSubtitleThread : public TThread {
public:
    explicit TAVSubtitleThread(TAVPlayer* Player) : TThread(true), FPlayer(Player) {}

protected:
    void Execute() override;

private:
    TAVPlayer* FPlayer;
};
