import fm.lurok.ffmpegdecoder.NativeDecoder;

// Entry points for the crash tests. crash() is registered by the test binary:
// it raises a real fault of the given signal on the calling thread.
public final class CrashProbe {
    private static NativeDecoder decoder;

    private static native void crash(int signal, boolean holdPlayerLocks);

    private CrashProbe() {}

    public static int start(String library) {
        System.load(library);
        decoder = new NativeDecoder();
        decoder.initNativeContext();
        return decoder.initAudioPlayer();
    }

    public static int initAgain() {
        return decoder.initAudioPlayer();
    }

    public static int open(String path) {
        return decoder.openInput(path, 0);
    }

    public static boolean waitForDownload(int timeoutMs) throws InterruptedException {
        long end = System.nanoTime() + timeoutMs * 1_000_000L;
        while (decoder.isDownloadOver() != 1) {
            if (System.nanoTime() > end) return false;
            Thread.sleep(5);
        }
        return true;
    }

    public static void closeOnCrash() {
        decoder.closeOnCrash = true;
    }

    public static void crashHere(int signal, boolean holdPlayerLocks) {
        crash(signal, holdPlayerLocks);
    }

    // A Java thread of its own faults; with initFirst it initialises the
    // player before, so that it is the thread the report belongs to.
    public static void crashOnNewThread(int signal, boolean initFirst) throws InterruptedException {
        Thread thread = new Thread(() -> {
            if (initFirst) decoder.initAudioPlayer();
            crash(signal, false);
        });
        thread.start();
        thread.join();
    }

    public static void close() {
        decoder.closeAudioPlayer();
    }

    private static final class Box {
        int value;
    }

    private static volatile Box nothing;

    private static int valueOf(Box box) {
        return box.value;
    }

    // Compiled code checks for null by letting the load fault (SIGSEGV) and
    // turning the fault into the exception, so this loop makes the runtime
    // take the signal again and again.
    public static int throwNullPointers(int count) {
        int caught = 0;
        for (int i = 0; i < count; i++) {
            try {
                valueOf(nothing);
            } catch (NullPointerException e) {
                caught++;
            }
        }
        return caught;
    }
}
