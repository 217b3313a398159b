package fm.lurok.ffmpegdecoder;

/**
 * The native audio decoder, libtonedeck.so.
 *
 * <p>There is one player per process: all instances drive the same native
 * state, and the object that called {@link #initAudioPlayer()} last is the
 * one whose listener hears the callbacks. The lifecycle is
 * {@link #initNativeContext()} once per process, then per track
 * {@link #initAudioPlayer()}, optionally {@link #setAutoDownloadCachePath},
 * {@link #openInput}, repeated {@link #getAudioBuf} with {@link #seekToMicros}
 * and the getters as needed, and {@link #closeAudioPlayer()}.
 *
 * <p>Every method may be called from any thread (a UI thread and a player
 * thread, say). {@link #initAudioPlayer()}, {@link #openInput} and
 * {@link #closeAudioPlayer()} run one at a time, each as it would on one
 * thread; a close, or an init, that comes while an open on another thread
 * waits on the network stops that open, which returns -1.
 *
 * <p>The library is loaded when the class is first used: from the file named
 * by the system property {@code tonedeck.library.path} if it is set, otherwise
 * as {@code tonedeck} from the library path.
 *
 * <p>Strings reach the library as their UTF-16 and are made standard UTF-8
 * there, so a path with characters outside the Basic Multilingual Plane
 * (emoji, for instance) names the file it names in Java.
 */
public final class NativeDecoder {

    /** System property naming the library file to load instead of {@code libtonedeck.so} on the library path. */
    public static final String LIBRARY_PATH_PROPERTY = "tonedeck.library.path";

    static {
        String path = System.getProperty(LIBRARY_PATH_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("tonedeck");
        }
    }

    /**
     * Receives the library's callbacks. They come on the library's threads:
     * buffering updates on the thread that calls {@link #getAudioBuf}, the
     * download notice on the library's download thread, the crash notice on
     * the thread that crashed. An exception thrown here is caught and logged
     * by the library; it does not reach the caller of the native method.
     */
    public interface Listener {
        /** Fill of the current {@link #getAudioBuf} request in percent: 0 before decoding, then after each frame. */
        default void onAudioBufferingUpdate(int percent) {}

        /** A fatal signal (its number) hit the library; the process is about to go down. */
        default void onNativeCrashed(int signal) {}

        /** The whole online track has been saved to the auto-download cache path. */
        default void onAutoDownloadComplete(String url) {}

        /**
         * A stream names what it plays now: a radio station's new title (its
         * ICY StreamTitle), or a chained Ogg stream's next song. Once per new
         * title, on the library's download thread, as it is read.
         */
        default void onStreamTitle(String title) {}
    }

    private volatile Listener listener;

    /** Sets the listener that hears this object's callbacks; null for none. */
    public void setListener(Listener listener) {
        this.listener = listener;
    }

    public Listener getListener() {
        return listener;
    }

    // Called by the library.
    private void onAudioBufferingUpdate(int percent) {
        Listener l = listener;
        if (l != null) l.onAudioBufferingUpdate(percent);
    }

    private void onNativeCrashed(int signal) {
        Listener l = listener;
        if (l != null) l.onNativeCrashed(signal);
    }

    private void onAutoDownloadComplete(String url) {
        Listener l = listener;
        if (l != null) l.onAutoDownloadComplete(url);
    }

    private void onStreamTitle(String title) {
        Listener l = listener;
        if (l != null) l.onStreamTitle(title);
    }

    /** Binds the library to this VM; once per process, before anything else. 0 on success. */
    public native int initNativeContext();

    /** Initialises the player for a track: 1 on success, -2 when out of memory. */
    public native int initAudioPlayer();

    /**
     * Opens a local path or an HTTP URL and starts reading it into memory.
     * 0 on success; -1 the input cannot be opened (or {@link #stopImmediately()}
     * aborted it, or a close or an init on another thread stopped it, or
     * another input is open, or the player is not initialised), -2 no stream
     * information, -3 no audio stream, -4 no decoder (or a null path), -5 the
     * decoder cannot be opened, -6 the download thread cannot be started.
     * {@code autoDownload} 1 saves an online track
     * of the service to the cache path while it plays.
     */
    public native int openInput(String path, int autoDownload);

    /**
     * Opens the next track beside the playing one, on threads of its own, and
     * returns at once: its probe, its decoder and its first seconds of
     * packets are ready by the time it is played; the rest of it is
     * downloaded only once the playing track's download is over. After
     * {@link #closeAudioPlayer()} and {@link #initAudioPlayer()},
     * {@code openInput(pathOrUrl, autoDownload)} with the cache path set to
     * {@code cachePath} (where {@code autoDownload} saves) takes it as it
     * stands, without a request before its first PCM, and returns its open's
     * result. One at most: a new call replaces it, {@link #cancelNext()} and
     * the open of another input drop it. 0 accepted, -1 not initialised (or a
     * local file that cannot be read), -4 a null path, -6 no thread.
     */
    public native int prepareNext(String pathOrUrl, int autoDownload, String cachePath);

    /** Drops the prepared next track, if any: its threads, connections and files go. */
    public native void cancelNext();

    /** Makes blocking media I/O give up now; any state, any thread. */
    public native void stopImmediately();

    public native boolean isInited();

    /**
     * Decodes signed 16-bit little-endian interleaved PCM into {@code buffer},
     * at most {@code size} bytes and never more than the array holds; what
     * of a decoded frame does not fit goes out first in the next call. The
     * bytes of the request past what was decoded are zero; the array's bytes
     * past {@code size} are not touched. Returns the bytes written, 0 when
     * no audio is available now (not downloaded yet, or the end), -1 when the
     * player is not initialised, -2 after too many decoder errors, -3 when
     * the track's bytes cannot be read back (its file was cut short or
     * changed).
     */
    public native int getAudioBuf(byte[] buffer, int size);

    /**
     * Moves playback to {@code position} microseconds, as {@link #seekToMicros}
     * does; an {@code int} reaches 35 min 47 s at most.
     */
    public native void seekTo(int position);

    /**
     * Moves playback to {@code positionUs} microseconds, if that part has been
     * downloaded (otherwise nothing changes). Below zero means the start, past
     * the duration the end. The next {@link #getAudioBuf} begins with the
     * sample at that time, counted as in a decode of the whole track, and
     * {@link #getCurrentPosition} reads that time until PCM is pulled, then
     * moves by the samples pulled. Without an open input or a known duration
     * the call is ignored with a warning.
     */
    public native void seekToMicros(long positionUs);

    public native int getSamplerate();

    public native int getChannel();

    /** Bits per sample of what {@link #getAudioBuf} delivers (16), or another sample-format code. */
    public native int getAudioFormat();

    /** Duration in microseconds. */
    public native long getDuration();

    /** Playback position in seconds: where the last seek went (or 0), plus the samples pulled since. */
    public native double getCurrentPosition();

    /**
     * 0..100: how much of the input has been read into memory; 100 for local
     * files. For a stream with no end (a radio station, a live playlist): how
     * much of what it reads ahead ({@code TONEDECK_AHEAD_S}) it holds.
     */
    public native int getCachePercent();

    /**
     * The radio station the open stream comes from, as its server names it:
     * {@code {icy-name, icy-genre}} ("" for what it does not give), or null
     * when it is no such stream.
     */
    public native String[] getStationInfo();

    /**
     * The open track's tags as key and value pairs ({@code key0, value0,
     * key1, value1, ...}) as its container gives them (ID3v2, Vorbis
     * comments, MP4 atoms, APEv2, Matroska tags), keys in lower case as
     * FFmpeg names them (title, artist, album, album_artist, track, disc,
     * date, genre, replaygain_*, r128_*). For an online track, what the
     * downloaded part holds. Empty without an open track; null when the
     * player is not initialised.
     */
    public native String[] getMetadata();

    /** The open track's cover picture as stored (JPEG or PNG), the front cover where tags tell it; else null. */
    public native byte[] getCoverArt();

    /**
     * The stretches of the open track that are downloaded, as start and end
     * pairs in microseconds, in order: one when it is whole, several after a
     * seek past the download, the window held of a stream with no end.
     */
    public native long[] getBufferedRanges();

    /**
     * 1 once the download has ended: the whole input was read, or the
     * download gave up (a cut that could not be taken up, a server gone for
     * too long); nothing more will come then. A track cut short keeps
     * {@link #getCachePercent()} below 100 and gets no onAutoDownloadComplete.
     * 0 while it goes on.
     */
    public native int isDownloadOver();

    /** Closes the track; returns at once, also while an open on another thread waits on the network (that open stops). */
    public native void closeAudioPlayer();

    /** Writes the mixed form of the MP3 file {@code source} to {@code target}: 1 mixed, 0 copied unchanged, negative on failure. */
    public native int mixAudio(String source, String target);

    /** Where {@code openInput(url, 1)} saves an online track. */
    public native void setAutoDownloadCachePath(String path);

    /** {@link #resultText}: a result of {@link #initAudioPlayer}. */
    public static final int RESULT_OF_INIT = 0;
    /** {@link #resultText}: a result of {@link #openInput}. */
    public static final int RESULT_OF_OPEN = 1;
    /** {@link #resultText}: a result of {@link #getAudioBuf}. */
    public static final int RESULT_OF_PCM = 2;
    /** {@link #resultText}: a result of {@link #mixAudio}. */
    public static final int RESULT_OF_MIX = 3;

    /**
     * A short English text for {@code code} as a result of {@code operation}
     * (one of the {@code RESULT_OF_} constants), the same the library's log
     * lines use. Needs the library loaded, not a player.
     */
    public static native String resultText(int operation, int code);
}
