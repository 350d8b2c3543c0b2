// What the player screen's view shows.
#pragma once

#include "player/Views.h"
#include "tools/FrameCode.h"

// The frame number of the picture in the view, -1 when it shows none.
inline int ShownNumber(TAVView& view)
{
    TBitmapData map;
    if (!view.Bitmap().Map(TMapAccess::Read, map))
        return -1;
    const int n = FrameCode::Read(map.Data, map.Width, map.Height, map.Pitch);
    view.Bitmap().Unmap(map);
    return n;
}
