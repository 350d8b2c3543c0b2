// Code that FFmpeg calls never lets an exception into it: its callbacks catch
// everything and hand FFmpeg an error code instead.
#pragma once

// For use inside a catch block: logs the active exception on the FFmpeg
// context avcl as "<subject> failed: <what>" and gives the error to return
// in its place.
int ReportCallbackException(void* avcl, const char* subject) noexcept;
