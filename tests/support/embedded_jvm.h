// Starts the JVM inside a test process, for tests that drive the library's
// natives and callbacks through real JNI. Header-only, so that only the tests
// that embed a JVM need JNI's headers and libjvm.
//
// One JVM per process, never destroyed (the runtime cannot be started again).
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace tdtest {

// JNI_CreateJavaVM with these options (class path, -X and -D settings).
// false when the runtime refuses to start.
inline bool create_java_vm(std::vector<std::string> options, JavaVM **vm, JNIEnv **env) {
    std::vector<JavaVMOption> vm_options;
    for (std::string &option : options) vm_options.push_back({option.data(), nullptr});
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_10;
    args.nOptions = static_cast<jint>(vm_options.size());
    args.options = vm_options.data();
    args.ignoreUnrecognized = JNI_FALSE;
    return JNI_CreateJavaVM(vm, reinterpret_cast<void **>(env), &args) == JNI_OK;
}

}  // namespace tdtest
