package fm.lurok.tonedeck.cli;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import fm.lurok.tonedeck.testing.HttpFileServer;
import fm.lurok.tonedeck.testing.Media;
import fm.lurok.tonedeck.testing.Media.Track;
import fm.lurok.tonedeck.testing.Pcm;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The play command as a user runs it: a JVM of its own on tonedeck-play.jar. */
class PlayCommandTest {

    /** What one run of the command left. */
    private static final class Run {
        final int status;
        final byte[] stdout;
        final String stderr;

        Run(int status, byte[] stdout, String stderr) {
            this.status = status;
            this.stdout = stdout;
            this.stderr = stderr;
        }

        String out() {
            return new String(stdout, StandardCharsets.UTF_8);
        }

        @Override
        public String toString() {
            return "exit " + status + ", stderr:\n" + stderr;
        }
    }

    private static Run play(Path workingDir, Map<String, String> env, String... args) {
        List<String> cmd = new ArrayList<>(List.of(
                Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni",
                "-Dtonedeck.library.path=" + property("tonedeck.library.path"),
                "-jar", property("tonedeck.play.jar")));
        cmd.addAll(Arrays.asList(args));
        ProcessBuilder pb = new ProcessBuilder(cmd).directory(workingDir.toFile());
        // The child logs to its own stderr at the default level; LD_PRELOAD
        // (libjsig) comes from this JVM's environment.
        pb.environment().remove("TONEDECK_LOG_FILE");
        pb.environment().remove("TONEDECK_LOG");
        pb.environment().putAll(env);
        try {
            Process p = pb.start();
            p.getOutputStream().close();
            ByteArrayOutputStream err = new ByteArrayOutputStream();
            Thread drain = new Thread(() -> copy(p.getErrorStream(), err));
            drain.start();
            byte[] out = p.getInputStream().readAllBytes();
            if (!p.waitFor(60, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                fail("play " + String.join(" ", args) + " did not finish within 60 s");
            }
            drain.join();
            Run r = new Run(p.exitValue(), out, err.toString(StandardCharsets.UTF_8));
            // -Xcheck:jni writes its complaints to either stream.
            assertFalse(r.stderr.contains("in native method")
                    || new String(out, StandardCharsets.ISO_8859_1).contains("in native method"),
                    () -> "JNI check complained: " + r + "\nstdout:\n" + new String(out, StandardCharsets.ISO_8859_1));
            return r;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new AssertionError(e);
        }
    }

    private static Run play(String... args) {
        return play(freshDir("cwd"), Map.of(), args);
    }

    private static void copy(InputStream in, ByteArrayOutputStream out) {
        try {
            in.transferTo(out);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private static String property(String name) {
        String v = System.getProperty(name);
        if (v == null) throw new IllegalStateException("system property " + name + " is not set");
        return v;
    }

    private static int dirs;

    private static synchronized Path freshDir(String name) {
        try {
            Path d = Media.workDir().resolve("play-" + name + "-" + (++dirs));
            if (Files.exists(d)) {
                try (Stream<Path> s = Files.walk(d)) {
                    s.sorted((a, b) -> b.compareTo(a)).forEach(f -> f.toFile().delete());
                }
            }
            return Files.createDirectories(d);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Checks the 44-byte header against the stream's shape and the file's size; gives the data. */
    private static byte[] wavData(Path wav, int rate, int channels) throws IOException {
        byte[] f = Files.readAllBytes(wav);
        assertTrue(f.length >= 44, "WAV of " + f.length + " bytes");
        ByteBuffer b = ByteBuffer.wrap(f).order(ByteOrder.LITTLE_ENDIAN);
        assertEquals("RIFF", new String(f, 0, 4, StandardCharsets.US_ASCII));
        assertEquals(f.length - 8, b.getInt(4), "RIFF size");
        assertEquals("WAVE", new String(f, 8, 4, StandardCharsets.US_ASCII));
        assertEquals("fmt ", new String(f, 12, 4, StandardCharsets.US_ASCII));
        assertEquals(16, b.getInt(16), "fmt chunk size");
        assertEquals(1, b.getShort(20), "PCM format tag");
        assertEquals(channels, b.getShort(22), "channels");
        assertEquals(rate, b.getInt(24), "sample rate");
        assertEquals(rate * channels * 2, b.getInt(28), "byte rate");
        assertEquals(channels * 2, b.getShort(32), "block align");
        assertEquals(16, b.getShort(34), "bits per sample");
        assertEquals("data", new String(f, 36, 4, StandardCharsets.US_ASCII));
        assertEquals(f.length - 44, b.getInt(40), "data size");
        return Arrays.copyOfRange(f, 44, f.length);
    }

    static Stream<Track> tracks() {
        // The last: a track that ends with tags and a picture plays its
        // audio to the end and exits 0.
        return Stream.of(Media.mp3Stereo(), Media.mp3Mono(), Media.flacStereo48k(), Media.mp3WithTagsAfter());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("tracks")
    void wavHoldsTheFfmpegDecode(Track t) throws IOException {
        Path dir = freshDir("wav");
        Path wav = dir.resolve("out.wav");
        Run r = play(dir, Map.of(), t.path.toString(), "-o", wav.toString());
        assertEquals(0, r.status, r::toString);
        Pcm.assertSamePcm(t.referencePcm(), wavData(wav, t.sampleRate(), t.channels()), t.channels(), t.toString());
        assertTrue(r.stderr.contains("to " + wav), r::toString);
        assertFalse(r.stderr.contains("\r"), "no progress line when stderr is not a terminal");
    }

    @Test
    void withoutOutputTheWavIsNamedAfterTheInput() throws IOException {
        Track t = Media.mp3Mono();
        Path dir = freshDir("default-name");
        Run r = play(dir, Map.of(), t.path.toString());
        assertEquals(0, r.status, r::toString);
        Path wav = dir.resolve("mono22k.wav");
        Pcm.assertSamePcm(t.referencePcm(), wavData(wav, t.sampleRate(), t.channels()), t.channels(), "default output");
    }

    @Test
    void dashWritesRawPcmToStandardOutput() {
        Track t = Media.flacStereo48k();
        Run r = play(t.path.toString(), "-o", "-");
        assertEquals(0, r.status, r::toString);
        Pcm.assertSamePcm(t.referencePcm(), r.stdout, t.channels(), "raw PCM on stdout");
    }

    @Test
    void infoPrintsThePropertiesOnly() throws IOException {
        Track t = Media.mp3Stereo();
        Path dir = freshDir("info");
        Run r = play(dir, Map.of(), t.path.toString(), "--info");
        assertEquals(0, r.status, r::toString);
        String out = r.out();
        List<String> expected = List.of(
                String.format(Locale.ROOT, "duration: %.3f s", t.audioLengthUs() / 1e6),
                "rate:     " + t.sampleRate() + " Hz",
                "channels: " + t.channels(),
                "format:   16-bit PCM");
        for (String line : expected) assertTrue(out.contains(line), "--info output lacks \"" + line + "\":\n" + out);
        try (Stream<Path> left = Files.list(dir)) {
            assertEquals(0, left.count(), "--info writes no file");
        }
    }

    static Stream<Arguments> starts() {
        return Stream.of(
                Arguments.of(Media.flacSweep(), "1.5"),
                // Past what a 32-bit count of microseconds reaches.
                Arguments.of(Media.mp3FortyMinutes(), "2280"));
    }

    @ParameterizedTest(name = "{0} from {1} s")
    @MethodSource("starts")
    void startPlaysFromTheSampleOfThatTime(Track t, String start) throws IOException {
        byte[] ref = t.referencePcm();
        Path dir = freshDir("start");
        Path wav = dir.resolve("tail.wav");
        Run r = play(dir, Map.of(), t.path.toString(), "--start", start, "-o", wav.toString());
        assertEquals(0, r.status, r::toString);
        byte[] tail = wavData(wav, t.sampleRate(), t.channels());
        long us = Math.round(Double.parseDouble(start) * 1e6);
        int at = Math.toIntExact(us * t.sampleRate() / 1_000_000 * 2 * t.channels());
        assertTrue(tail.length > 0, "--start " + start + " leaves part of the track");
        assertArrayEquals(Arrays.copyOfRange(ref, at, ref.length), tail, "the track from the sample of " + start + " s on");
    }

    /**
     * Over a server whose first connection stalls after the open, --start
     * seeks at once: the download moves there with a range request, rather
     * than waiting for the first connection to pass the start.
     */
    @Test
    void startOnlineSeeksAtOnce() throws IOException {
        Track t = Media.mp3FortyMinutes();
        String start = "2280";
        byte[] ref = t.referencePcm();
        Path dir = freshDir("start-online");
        Path wav = dir.resolve("tail.wav");
        long size = Files.size(t.path);
        try (HttpFileServer server = new HttpFileServer(Media.workDir())) {
            server.stallFirstResponse(64 * 1024, 3000);
            Run r = play(dir, Map.of(), server.url(t.path.getFileName().toString()), "--start", start, "-o",
                    wav.toString());
            assertEquals(0, r.status, r::toString);
            // The moved download begins a little before 2280 s of 2400; the
            // open's own look at the end asks for its last bytes only.
            assertTrue(server.rangeStarts().stream().anyMatch(at -> at > size * 0.90 && at < size * 0.99),
                    "no range request near --start: " + server.rangeStarts() + " of " + size + " bytes");
        }
        byte[] tail = wavData(wav, t.sampleRate(), t.channels());
        int at = Math.toIntExact(Math.round(Double.parseDouble(start) * 1e6) * t.sampleRate() / 1_000_000 * 2 * t.channels());
        assertArrayEquals(Arrays.copyOfRange(ref, at, ref.length), tail, "the track from the sample of " + start + " s on");
    }

    @Test
    void cacheSavesAnOnlineTrack() throws IOException {
        Track t = Media.mp3Stereo();
        Path dir = freshDir("cache");
        Path cache = dir.resolve("saved.mp3");
        Path wav = dir.resolve("online.wav");
        try (HttpFileServer server = new HttpFileServer(Media.workDir())) {
            Run r = play(dir, Map.of("TONEDECK_SERVICE_DOMAIN", "127.0.0.1"),
                    server.url(t.path.getFileName().toString()), "--cache", cache.toString(), "-o", wav.toString());
            assertEquals(0, r.status, r::toString);
            assertTrue(r.stderr.contains("saved the track to " + cache), r::toString);
        }
        assertArrayEquals(Files.readAllBytes(t.path), Files.readAllBytes(cache), "the cache file holds the track");
        Pcm.assertSamePcm(t.referencePcm(), wavData(wav, t.sampleRate(), t.channels()), t.channels(), "online track");
    }

    @Test
    void cacheOfALocalFileSaysNothingWasSaved() {
        Track t = Media.wavMono8k();
        Path dir = freshDir("cache-local");
        Path cache = dir.resolve("never.wav");
        Run r = play(dir, Map.of(), t.path.toString(), "--cache", cache.toString(), "-o", dir.resolve("o.wav").toString());
        assertEquals(0, r.status, r::toString);
        assertTrue(r.stderr.contains("was not saved to " + cache), r::toString);
        assertFalse(Files.exists(cache));
    }

    static Stream<Arguments> failures() {
        String missing = Media.workDir().resolve("missing.mp3").toString();
        String video = Media.videoOnly().path.toString();
        String track = Media.wavMono8k().path.toString();
        return Stream.of(
                Arguments.of(new String[] {missing}, Play.EXIT_OPEN_FAILED, "cannot open " + missing),
                Arguments.of(new String[] {video}, Play.EXIT_OPEN_FAILED, "cannot open " + video + ": it holds no audio stream"),
                Arguments.of(new String[] {}, Play.EXIT_USAGE, "no input given"),
                Arguments.of(new String[] {track, "--start", "soon"}, Play.EXIT_USAGE, "--start takes seconds"),
                Arguments.of(new String[] {track, "--start", "-1"}, Play.EXIT_USAGE, "--start must not be negative"),
                Arguments.of(new String[] {track, "--start", "99"}, Play.EXIT_FAILED, "lies past the end"),
                Arguments.of(new String[] {track, "--loud"}, Play.EXIT_USAGE, "unknown option --loud"),
                Arguments.of(new String[] {track, "-o"}, Play.EXIT_USAGE, "-o needs a value"),
                Arguments.of(new String[] {track, track}, Play.EXIT_USAGE, "one input only"));
    }

    @ParameterizedTest(name = "{2}")
    @MethodSource("failures")
    void failureSaysWhyAndExitsNonZero(String[] args, int status, String sentence) {
        Path dir = freshDir("fail");
        Run r = play(dir, Map.of(), args);
        assertEquals(status, r.status, r::toString);
        assertTrue(r.stderr.contains(sentence), () -> "stderr lacks \"" + sentence + "\": " + r);
        assertFalse(r.stderr.contains("Exception"), () -> "a stack trace instead of a sentence: " + r);
        try (Stream<Path> left = Files.list(dir)) {
            assertEquals(0, left.count(), "nothing written by a failed run");
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }
}
