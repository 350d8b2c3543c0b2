// The app's own pictures, drawn at start-up: no resource files.
#pragma once

#include "fmx/Bitmap.h"

enum class TIcon { Folder, Pause, Play, Back10, Forward10, Background };

TBitmap MakeIcon(TIcon icon, int size);
