package fm.lurok.tonedeck.cli;

import fm.lurok.ffmpegdecoder.NativeDecoder;

import java.io.BufferedOutputStream;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.URI;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * Plays a track end to end through {@link NativeDecoder}, the way an Android
 * player would drive it, and writes what it decodes to a WAV file or as raw
 * PCM to standard output.
 */
public final class Play {

    static final int EXIT_OK = 0;
    static final int EXIT_FAILED = 1;      // decoding, a stalled download, writing the output
    static final int EXIT_USAGE = 2;
    static final int EXIT_OPEN_FAILED = 3;

    // What an AudioTrack loop hands the decoder on each pull.
    static final int BUFFER_BYTES = 8192;
    // Empty pulls in a row, with the whole input read, that mean the end.
    private static final int END_EMPTY_PULLS = 3;
    private static final long IDLE_SLEEP_MS = 10;
    // No new data for this long while the input is still being read: give up.
    private static final long STALL_LIMIT_MS = 20_000;
    // How long --info waits for the whole track to be read.
    private static final long INFO_WAIT_MS = 2_000;
    private static final long PROGRESS_INTERVAL_MS = 200;

    private static final String USAGE = String.join("\n",
            "usage: play [options] INPUT",
            "",
            "Decodes INPUT (a local file or an http:// or https:// URL) to 16-bit PCM and writes it",
            "as a WAV file.",
            "",
            "  -o, --output FILE  where the WAV goes (default: INPUT's name with .wav, in",
            "                     the current directory); '-' writes raw PCM to stdout",
            "  --start SECONDS    start playing there instead of at the beginning",
            "  --cache PATH       save an online track of the service to PATH while it",
            "                     plays (auto download)",
            "  --info             print the track's duration, rate, channels and format,",
            "                     and stop",
            "  -h, --help         this text",
            "",
            "Exit status: 0 done, 1 decoding or writing failed, 2 bad arguments,",
            "3 the input could not be opened.");

    private Play() {}

    /** Parsed command line. */
    static final class Options {
        String input;
        String output;
        double startSeconds;
        String cachePath;
        boolean infoOnly;
    }

    /** A bad command line, with the sentence that says why. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    public static void main(String[] args) {
        int status;
        try {
            status = run(args, System.err);
        } catch (UsageException e) {
            System.err.println("play: " + e.getMessage());
            System.err.println("Try 'play --help'.");
            status = EXIT_USAGE;
        }
        System.exit(status);
    }

    static Options parse(String[] args) throws UsageException {
        Options o = new Options();
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            switch (a) {
                case "-h":
                case "--help":
                    return null;
                case "-o":
                case "--output":
                    o.output = value(args, ++i, a);
                    break;
                case "--start":
                    o.startSeconds = seconds(value(args, ++i, a));
                    break;
                case "--cache":
                    o.cachePath = value(args, ++i, a);
                    if (o.cachePath.isEmpty()) throw new UsageException("--cache needs a path");
                    break;
                case "--info":
                    o.infoOnly = true;
                    break;
                default:
                    if (a.startsWith("-") && !a.equals("-")) throw new UsageException("unknown option " + a);
                    if (o.input != null) throw new UsageException("one input only (got " + o.input + " and " + a + ")");
                    o.input = a;
            }
        }
        if (o.input == null) throw new UsageException("no input given");
        return o;
    }

    private static String value(String[] args, int i, String option) throws UsageException {
        if (i >= args.length) throw new UsageException(option + " needs a value");
        return args[i];
    }

    private static double seconds(String text) throws UsageException {
        double s;
        try {
            s = Double.parseDouble(text);
        } catch (NumberFormatException e) {
            throw new UsageException("--start takes seconds, not '" + text + "'");
        }
        // NaN is refused too; a start past the track is refused once its
        // duration is known.
        if (!(s >= 0)) throw new UsageException("--start must not be negative (got " + text + ")");
        return s;
    }

    /** The WAV name for an input: its last path element with .wav instead of its extension. */
    static String defaultOutput(String input) {
        String path = input;
        if (input.contains("://")) {
            try {
                String p = new URI(input).getPath();
                path = p == null ? "" : p;
            } catch (java.net.URISyntaxException e) {
                path = input.replaceFirst("[?#].*$", "");
            }
        }
        String name = path.substring(path.lastIndexOf('/') + 1);
        int dot = name.lastIndexOf('.');
        if (dot > 0) name = name.substring(0, dot);
        if (name.isEmpty()) name = "track";
        return name + ".wav";
    }

    /** Sentence for a failed openInput. */
    static String openFailure(int code, String input) {
        return "cannot open " + input + ": " + NativeDecoder.resultText(NativeDecoder.RESULT_OF_OPEN, code);
    }

    static String formatName(int format) {
        switch (format) {
            case 16:
                return "16-bit PCM";
            case 8:
                return "8-bit PCM";
            default:
                return "sample format " + format;
        }
    }

    static String clock(double seconds) {
        if (!(seconds >= 0)) return "--:--";
        long tenths = Math.round(seconds * 10);
        return String.format(Locale.ROOT, "%d:%02d.%d", tenths / 600, (tenths / 10) % 60, tenths % 10);
    }

    /** Runs one invocation; returns the exit status. */
    static int run(String[] args, PrintStream err) throws UsageException {
        Options o = parse(args);
        if (o == null) {
            System.out.println(USAGE);
            return EXIT_OK;
        }
        return new Session(o, err).play();
    }

    /** One track through the decoder. */
    private static final class Session implements NativeDecoder.Listener {
        private final Options o;
        private final PrintStream err;
        private final boolean showProgress = System.console() != null;
        private final NativeDecoder decoder = new NativeDecoder();
        private volatile String savedUrl;
        private volatile int crashSignal;
        private volatile boolean stopRequested;
        private final CountDownLatch finished = new CountDownLatch(1);

        Session(Options o, PrintStream err) {
            this.o = o;
            this.err = err;
        }

        @Override
        public void onAutoDownloadComplete(String url) {
            savedUrl = url;
        }

        @Override
        public void onNativeCrashed(int signal) {
            crashSignal = signal;
        }

        int play() {
            Thread hook = new Thread(() -> {
                // Ctrl-C: let the loop stop and finish the WAV header.
                stopRequested = true;
                try {
                    finished.await(3, TimeUnit.SECONDS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "play-stop");
            Runtime.getRuntime().addShutdownHook(hook);
            try {
                return playBound();
            } finally {
                finished.countDown();
                try {
                    Runtime.getRuntime().removeShutdownHook(hook);
                } catch (IllegalStateException e) {
                    // Shutting down already; the hook is running.
                }
            }
        }

        private int playBound() {
            decoder.setListener(this);
            int bound = decoder.initNativeContext();
            if (bound != 0) {
                err.println("play: cannot bind the decoder to this Java VM (status " + bound + ")");
                return EXIT_FAILED;
            }
            int inited = decoder.initAudioPlayer();
            if (inited != 1) {
                err.println("play: cannot initialise the player: " + NativeDecoder.resultText(NativeDecoder.RESULT_OF_INIT, inited));
                decoder.closeAudioPlayer();
                return EXIT_FAILED;
            }
            try {
                return openAndPlay();
            } finally {
                decoder.closeAudioPlayer();
            }
        }

        private int openAndPlay() {
            if (o.cachePath != null) decoder.setAutoDownloadCachePath(o.cachePath);
            int opened = decoder.openInput(o.input, o.cachePath != null ? 1 : 0);
            if (opened != 0) {
                err.println("play: " + openFailure(opened, o.input));
                return EXIT_OPEN_FAILED;
            }
            int rate = decoder.getSamplerate();
            int channels = decoder.getChannel();
            long durationUs = decoder.getDuration();
            if (o.infoOnly) {
                // The duration is the demuxer's estimate until the whole track
                // has been read, and the audio's own length from then on: a
                // local file is read in moments, a stream is waited for a
                // little only.
                awaitDownload(INFO_WAIT_MS);
                printInfo(rate, channels, decoder.getDuration(), decoder.getAudioFormat());
                return EXIT_OK;
            }
            if (rate <= 0 || channels <= 0) {
                err.println("play: " + o.input + " reports " + rate + " Hz and " + channels + " channels; nothing can be written");
                return EXIT_FAILED;
            }
            if (o.startSeconds > 0 && !seekToStart(durationUs)) return EXIT_FAILED;

            String output = o.output != null ? o.output : defaultOutput(o.input);
            try (PcmSink sink = output.equals("-") ? new RawSink() : new WavSink(output, o.input, rate, channels)) {
                int status = pull(sink, durationUs);
                if (status != EXIT_OK) return status;
                sink.finish();
                double seconds = sink.bytes() / (2.0 * channels * rate);
                err.println(String.format(Locale.ROOT, "play: wrote %.2f s of %d Hz %d-channel 16-bit PCM (%d bytes) to %s",
                        seconds, rate, channels, sink.bytes(), output.equals("-") ? "standard output" : output));
                reportCache();
                return EXIT_OK;
            } catch (IOException | InvalidPathException e) {
                err.println("play: cannot write " + (output.equals("-") ? "to standard output" : output) + ": " + e.getMessage());
                return EXIT_FAILED;
            }
        }

        private void printInfo(int rate, int channels, long durationUs, int format) {
            PrintStream out = System.out;
            out.println("input:    " + o.input);
            out.println("duration: " + (durationUs >= 0
                    ? String.format(Locale.ROOT, "%.3f s (%s)", durationUs / 1e6, clock(durationUs / 1e6))
                    : "unknown"));
            out.println("rate:     " + rate + " Hz");
            out.println("channels: " + channels);
            out.println("format:   " + formatName(format));
            out.flush();
        }

        private void awaitDownload(long limitMs) {
            long deadline = System.currentTimeMillis() + limitMs;
            while (!stopRequested && decoder.isDownloadOver() != 1 && System.currentTimeMillis() < deadline)
                sleep(IDLE_SLEEP_MS);
        }

        // The library moves the download to a place not read yet, so the
        // seek goes out at once. Only an input that cannot be read there (a
        // server without ranges, a pipe) leaves the position where it was:
        // then wait for enough of the input (bounded by the stall limit) and
        // move there.
        private boolean seekToStart(long durationUs) {
            long startUs = Math.round(o.startSeconds * 1e6);
            if (durationUs > 0 && startUs > durationUs) {
                err.println(String.format(Locale.ROOT, "play: --start %.3f lies past the end of the track (%.3f s)",
                        o.startSeconds, durationUs / 1e6));
                return false;
            }
            decoder.seekToMicros(startUs);
            if (Math.abs(decoder.getCurrentPosition() - startUs / 1e6) < 1e-6) return true;
            double neededPercent = durationUs > 0 ? 100.0 * startUs / durationUs : 100.0;
            int lastPercent = -1;
            long lastChange = System.currentTimeMillis();
            while (!stopRequested) {
                int percent = decoder.getCachePercent();
                boolean over = decoder.isDownloadOver() == 1;
                if (over || percent >= neededPercent) {
                    decoder.seekToMicros(startUs);
                    if (Math.abs(decoder.getCurrentPosition() - startUs / 1e6) < 1e-6) return true;
                    if (over) break;
                }
                if (percent != lastPercent) {
                    lastPercent = percent;
                    lastChange = System.currentTimeMillis();
                } else if (System.currentTimeMillis() - lastChange > STALL_LIMIT_MS) {
                    break;
                }
                progress(o.startSeconds, durationUs, percent);
                sleep(IDLE_SLEEP_MS);
            }
            if (stopRequested) return false;
            err.println(String.format(Locale.ROOT, "play: cannot seek to %.3f s: that part of the track has not been read",
                    o.startSeconds));
            return false;
        }

        private int pull(PcmSink sink, long durationUs) throws IOException {
            byte[] buffer = new byte[BUFFER_BYTES];
            int emptyAtEnd = 0;
            int lastPercent = -1;
            long lastData = System.currentTimeMillis();
            long lastProgress = 0;
            while (!stopRequested) {
                int n = decoder.getAudioBuf(buffer, buffer.length);
                if (n < 0) {
                    clearProgress();
                    err.println("play: decoding " + o.input + " failed (error " + n + ")");
                    return EXIT_FAILED;
                }
                long now = System.currentTimeMillis();
                if (n > 0) {
                    sink.write(buffer, Math.min(n, buffer.length));
                    emptyAtEnd = 0;
                    lastData = now;
                } else if (decoder.isDownloadOver() == 1) {
                    if (++emptyAtEnd >= END_EMPTY_PULLS) break;
                } else {
                    // Playing faster than the input arrives: wait for more.
                    int percent = decoder.getCachePercent();
                    if (percent != lastPercent) {
                        lastPercent = percent;
                        lastData = now;
                    } else if (now - lastData > STALL_LIMIT_MS) {
                        clearProgress();
                        err.println("play: no new data from " + o.input + " for " + STALL_LIMIT_MS / 1000
                                + " s; the download stalled");
                        return EXIT_FAILED;
                    }
                    sleep(IDLE_SLEEP_MS);
                }
                if (now - lastProgress >= PROGRESS_INTERVAL_MS) {
                    lastProgress = now;
                    progress(decoder.getCurrentPosition(), durationUs, decoder.getCachePercent());
                }
            }
            clearProgress();
            if (crashSignal != 0) {
                err.println("play: the native library reported signal " + crashSignal);
                return EXIT_FAILED;
            }
            if (stopRequested) err.println("play: stopped");
            return EXIT_OK;
        }

        private void reportCache() {
            if (o.cachePath == null) return;
            if (savedUrl != null) {
                err.println("play: saved the track to " + o.cachePath);
            } else {
                err.println("play: the track was not saved to " + o.cachePath
                        + " (auto download applies to online tracks of the service)");
            }
        }

        private void progress(double positionS, long durationUs, int cachePercent) {
            if (!showProgress) return;
            err.print(String.format(Locale.ROOT, "\r%s / %s  cache %3d%%   ", clock(positionS),
                    clock(durationUs >= 0 ? durationUs / 1e6 : -1), cachePercent));
            err.flush();
        }

        private void clearProgress() {
            if (!showProgress) return;
            err.print("\r" + " ".repeat(40) + "\r");
            err.flush();
        }
    }

    /** Where the PCM goes. */
    private interface PcmSink extends AutoCloseable {
        void write(byte[] pcm, int length) throws IOException;

        /** Called once all of the track has been written. */
        void finish() throws IOException;

        long bytes();

        @Override
        void close() throws IOException;
    }

    private static final class WavSink implements PcmSink {
        private final WavWriter wav;

        WavSink(String output, String input, int rate, int channels) throws IOException {
            Path out = Paths.get(output);
            Path in = input.contains("://") ? null : Paths.get(input);
            if (in != null && Files.exists(out) && Files.exists(in) && Files.isSameFile(in, out)) {
                throw new IOException("it is the input itself");
            }
            wav = new WavWriter(out, rate, channels);
        }

        @Override
        public void write(byte[] pcm, int length) throws IOException {
            wav.write(pcm, length);
        }

        @Override
        public void finish() throws IOException {
            wav.close();
        }

        @Override
        public long bytes() {
            return wav.dataBytes();
        }

        @Override
        public void close() throws IOException {
            // An interrupted run still gets a header that matches its data.
            wav.close();
        }
    }

    private static final class RawSink implements PcmSink {
        private final OutputStream out = new BufferedOutputStream(new FileOutputStream(FileDescriptor.out), 1 << 16);
        private long bytes;

        @Override
        public void write(byte[] pcm, int length) throws IOException {
            out.write(pcm, 0, length);
            bytes += length;
        }

        @Override
        public void finish() throws IOException {
            out.flush();
        }

        @Override
        public long bytes() {
            return bytes;
        }

        @Override
        public void close() throws IOException {
            out.flush();
        }
    }

    private static void sleep(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
