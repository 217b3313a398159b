// Fatal-signal handlers that report a native crash to the Java object.
//
// The handler is installed with SA_SIGINFO so that it can hand a saved
// three-argument handler the siginfo and context it expects; it stays one-shot
// (SA_RESETHAND) with an empty mask. After reporting, the signal goes on to
// the action saved before: a handler function is called, the default action
// is reinstated and the signal raised again so that the process still ends by
// it. In each case the saved action is put back first. A signal that was
// ignored before is no crash: it is ignored again without a report.
#include "jni/crash_report.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#ifndef __ANDROID__
#include <dlfcn.h>
#endif

#include "common/log.h"
#include "jni/native_decoder.h"
#include "player/player.h"
#include "soundmill/soundmill.h"

extern "C" {
struct sigaction g_old_sigactions[32];
}

namespace {

constexpr int kHandledSignals[] = {SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGPIPE};

bool is_handled(int signal) {
    for (int handled : kHandledSignals)
        if (handled == signal) return true;
    return false;
}

// The three per-thread slots: only the thread that initialised the player has
// a JNI environment that may be used from its handler.
pthread_once_t g_keys_once = PTHREAD_ONCE_INIT;
pthread_key_t g_env_key;
pthread_key_t g_object_key;
pthread_key_t g_method_key;
std::atomic<bool> g_keys_ready{false};  // set once inside g_keys_once

void create_keys() {
    if (pthread_key_create(&g_env_key, nullptr) != 0) return;
    if (pthread_key_create(&g_object_key, nullptr) != 0) {
        pthread_key_delete(g_env_key);
        return;
    }
    if (pthread_key_create(&g_method_key, nullptr) != 0) {
        pthread_key_delete(g_object_key);
        pthread_key_delete(g_env_key);
        return;
    }
    g_keys_ready.store(true);
}

void crash_handler(int signal, siginfo_t *info, void *context);

void crash_entry(int signal, siginfo_t *info, void *context) { crash_handler(signal, info, context); }

bool is_crash_handler(const struct sigaction &action) {
    if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction == crash_entry;
    return action.sa_handler == android_sigaction;
}

// Without a chaining library (libjsig on the desktop; Android's runtime has
// its own), replacing the Java runtime's handler would turn every implicit
// null check of compiled Java code into a "native crash" and then abort the
// runtime. Such a signal is left to the runtime.
bool owned_by_unchained_runtime([[maybe_unused]] const struct sigaction &action) {
#ifdef __ANDROID__
    return false;
#else
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) return false;
    if (dlsym(RTLD_DEFAULT, "JVM_get_signal_action") != nullptr) return false;
    void *handler = (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<void *>(action.sa_sigaction)
                                                   : reinterpret_cast<void *>(action.sa_handler);
    Dl_info where{};
    if (dladdr(handler, &where) == 0 || where.dli_fname == nullptr) return false;
    const char *slash = strrchr(where.dli_fname, '/');
    const char *name = slash ? slash + 1 : where.dli_fname;
    return strncmp(name, "libjvm", 6) == 0;
#endif
}

// Leaves the mutex unlocked whoever held it. Trying it first means a lock that
// nobody held is taken and given back properly, instead of being unlocked
// while free (which upsets glibc's bookkeeping of its users).
void release_lock(pthread_mutex_t *lock) {
    pthread_mutex_trylock(lock);
    pthread_mutex_unlock(lock);
}

void report_to_java(int signal) {
    if (!g_keys_ready.load()) return;
    auto *env = static_cast<JNIEnv *>(pthread_getspecific(g_env_key));
    auto object = static_cast<jobject>(pthread_getspecific(g_object_key));
    auto method = static_cast<jmethodID>(pthread_getspecific(g_method_key));
    if (env == nullptr || object == nullptr || method == nullptr) return;
    // A reference stored by an earlier player that has since been closed (or
    // replaced) may already be deleted; only the current one is safe to use.
    if (object != mNativeDecoder.thiz) {
        LOGW("crash not reported: the player of this thread is gone");
        return;
    }
    // A call into Java with an exception pending is not allowed; keep it
    // aside and put it back for whatever runs after the handler.
    jthrowable pending = env->ExceptionOccurred();
    if (pending != nullptr) env->ExceptionClear();
    env->CallVoidMethod(object, method, static_cast<jint>(signal));
    if (env->ExceptionCheck()) {
        LOGW("onNativeCrashed threw; exception cleared");
        env->ExceptionClear();
    }
    if (pending != nullptr) {
        env->Throw(pending);
        env->DeleteLocalRef(pending);
    }
}

// This thread's registers, for a saved handler that wants a context when the
// signal came through the one-argument entry. Out of line, so that
// getcontext's second return has no caller's locals to spoil.
__attribute__((noinline)) bool capture_context(ucontext_t *context) { return getcontext(context) == 0; }

void pass_on(int signal, siginfo_t *info, void *context) {
    const struct sigaction saved = g_old_sigactions[signal];
    // Our one-shot action is spent; what was there before takes over again,
    // as if the library had never been loaded.
    sigaction(signal, &saved, nullptr);
    if (saved.sa_handler == SIG_IGN) return;
    if (saved.sa_handler == SIG_DFL) {
        // The signal is blocked while its handler runs, so it is delivered
        // (and ends the process) as soon as the handler returns.
        raise(signal);
        return;
    }
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &saved.sa_mask, &before);
    if (saved.sa_flags & SA_SIGINFO) {
        siginfo_t made_info;
        ucontext_t made_context;
        if (info == nullptr) {
            memset(&made_info, 0, sizeof made_info);
            made_info.si_signo = signal;
            made_info.si_code = SI_USER;
            made_info.si_pid = getpid();
            made_info.si_uid = getuid();
            info = &made_info;
        }
        if (context == nullptr && capture_context(&made_context)) context = &made_context;
        saved.sa_sigaction(signal, info, context);
    } else {
        saved.sa_handler(signal);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool was_ignored(int signal) {
    const struct sigaction &saved = g_old_sigactions[signal];
    return !(saved.sa_flags & SA_SIGINFO) && saved.sa_handler == SIG_IGN;
}

void crash_handler(int signal, siginfo_t *info, void *context) {
    const int saved_errno = errno;
    // A signal the process ignored before (the Java runtime ignores SIGPIPE,
    // which a write to a closed pipe raises) is no crash: reporting it would
    // tell Java the process is going down and free locks that their owners
    // still hold. It is ignored again, as it was.
    if (is_handled(signal) && was_ignored(signal)) {
        LOGW("signal %d ignored, as it was before", signal);
        pass_on(signal, info, context);
        errno = saved_errno;
        return;
    }
    LOGE("crash!!! android_sigaction");
    LOGE("signal = %d ", signal);
    // Only the six have a saved action; any other number (through the
    // exported entry) must not reset some other signal's disposition.
    if (!is_handled(signal)) {
        errno = saved_errno;
        return;
    }
    if (g_auto_download == 1) ffclose_save_http_file();
    // Java's reaction to the report may call into the player, which takes
    // these locks; the faulting thread (or a dead one) may hold them.
    release_lock(&g_queue_mutex);
    release_lock(&g_decoder_mutex);
    release_lock(&g_ffmpeg_mutex);
    release_lock(&g_session_mutex);
    report_to_java(signal);
    pass_on(signal, info, context);
    errno = saved_errno;
}

}  // namespace

extern "C" void android_sigaction(int signal) { crash_handler(signal, nullptr, nullptr); }

extern "C" void set_crash_report(JNIEnv *env, jobject thiz, jmethodID on_native_crashed) {
    pthread_once(&g_keys_once, create_keys);
    if (g_keys_ready.load()) {
        pthread_setspecific(g_env_key, env);
        pthread_setspecific(g_object_key, thiz);
        pthread_setspecific(g_method_key, reinterpret_cast<const void *>(on_native_crashed));
    } else {
        LOGE("crash report: no thread slots, crashes go unreported");
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    action.sa_sigaction = crash_entry;

    for (int signal : kHandledSignals) {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) != 0) {
            LOGE("crash report: cannot read the action of signal %d: %s", signal, strerror(errno));
            continue;
        }
        if (!is_crash_handler(current)) {
            if (owned_by_unchained_runtime(current)) {
                LOGW("crash report: signal %d left to the Java runtime (no signal chaining; preload libjsig.so)",
                     signal);
                continue;
            }
            g_old_sigactions[signal] = current;
        }
        if (sigaction(signal, &action, nullptr) != 0) {
            LOGE("crash report: cannot install for signal %d: %s", signal, strerror(errno));
        }
    }
}
