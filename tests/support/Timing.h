// Timing bounds hold for the normal build; sanitised builds play the same
// media but check only what happens, not when.
#pragma once

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCheckTiming = false;
#else
inline constexpr bool kCheckTiming = true;
#endif
