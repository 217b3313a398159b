#include "source/source.h"

namespace soundmill {

std::string av_error_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof text);
    return text;
}

}  // namespace soundmill
