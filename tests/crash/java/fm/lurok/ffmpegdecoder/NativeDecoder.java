package fm.lurok.ffmpegdecoder;

// The native side of the decoder as the crash tests drive it: the natives come
// from the real libtonedeck.so, the callbacks write what they were told to
// stderr so that the test can read the order of events.
public class NativeDecoder {
    // Makes the crash report close the player, as an app would on its way out.
    public volatile boolean closeOnCrash;

    public native int initNativeContext();
    public native int initAudioPlayer();
    public native int openInput(String path, int autoDownload);
    public native void closeAudioPlayer();
    public native boolean isInited();
    public native int isDownloadOver();

    private void onAudioBufferingUpdate(int percent) {}

    private void onNativeCrashed(int signal) {
        System.err.println("[probe] onNativeCrashed " + signal);
        if (closeOnCrash) {
            closeAudioPlayer();
            System.err.println("[probe] closed, inited " + isInited());
        }
    }

    private void onAutoDownloadComplete(String url) {}

    private void onStreamTitle(String title) {}
}
