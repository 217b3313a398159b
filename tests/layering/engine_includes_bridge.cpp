// Must not compile: the engine has no path to the bridge's headers.
#include "jni/native_decoder.h"
