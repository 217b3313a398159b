// The frame walk that the scrambler and the unmix plan share, so that both
// see the same frames on the same bytes. Internal to mix/.
#pragma once

#include "mix/mp3_stream.h"

namespace tonedeck::mix {

// Called for every frame after the first of which more than its header was
// read, with the frame in frame_buf and nothing of it written yet.
using LaterFrameVisitor = void (*)(Mp3Stream *s, void *ctx);

// Alternates the sync search and the frame read until the end of the input,
// writing every byte that was read, and gives -1 then.
int walk_frames(Mp3Stream *s, LaterFrameVisitor visit, void *ctx);

}  // namespace tonedeck::mix
