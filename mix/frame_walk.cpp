#include "mix/frame_walk.h"

namespace tonedeck::mix {

int walk_frames(Mp3Stream *s, LaterFrameVisitor visit, void *ctx) {
    if (s == nullptr) return -1;
    bool first_frame_pending = true;
    while (find_frame_sync_head(s) != -1) {
        const int n = get_one_frame(s);
        if (n < 0) break;
        if (n > MP3_HEADER_BYTES) {
            if (first_frame_pending) {
                first_frame_pending = false;
            } else if (visit != nullptr) {
                visit(s, ctx);
            }
        }
        write_bytes(s->frame_buf, n, s->out_file);
    }
    return -1;
}

}  // namespace tonedeck::mix
