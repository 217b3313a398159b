// A diagnostic, preloaded into one kind of benchmark run only: makes the
// download thread's 100-microsecond pause after every packet return at once,
// so that the report can show what that pause costs. Every other sleep passes
// through unchanged. Never linked into the engine.
#include <dlfcn.h>
#include <unistd.h>

namespace {
constexpr useconds_t kDownloadPauseUs = 100;
}

extern "C" int usleep(useconds_t us) {
    using UsleepFn = int (*)(useconds_t);
    static UsleepFn real = reinterpret_cast<UsleepFn>(dlsym(RTLD_NEXT, "usleep"));
    if (us == kDownloadPauseUs) return 0;
    return real != nullptr ? real(us) : -1;
}
