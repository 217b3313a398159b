package fm.lurok.ffmpegdecoder;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import fm.lurok.tonedeck.testing.Media;
import fm.lurok.tonedeck.testing.Media.Track;
import fm.lurok.tonedeck.testing.Pcm;

import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** Whole tracks through the Java class: init, open, pull, seek, close, again. */
class LifecycleTest extends PlayerTestBase {


    // --- helpers, one per kind of step ---

    private static NativeDecoder opened(Track t) {
        return opened(new NativeDecoder(), t);
    }

    private static NativeDecoder opened(NativeDecoder d, Track t) {
        assertEquals(1, d.initAudioPlayer(), "initAudioPlayer");
        assertTrue(d.isInited(), "isInited after a successful init");
        assertEquals(0, d.openInput(t.path.toString(), 0), "openInput " + t);
        return d;
    }

    private static void awaitDownloadOver(NativeDecoder d) {
        awaitDownloadOver(d, 10);
    }

    private static void awaitDownloadOver(NativeDecoder d, int seconds) {
        long deadline = System.nanoTime() + seconds * 1_000_000_000L;
        while (d.isDownloadOver() != 1) {
            assertTrue(System.nanoTime() < deadline, "the input was not read to its end within " + seconds + " s");
            Pcm.sleepMs(5);
        }
    }

    /** Where in the reference PCM a seek to {@code us} begins: the sample of that time. */
    private static int seekOffset(Track t, long us) {
        return Math.toIntExact(us * t.sampleRate() / 1_000_000 * 2 * t.channels());
    }

    private static void assertProperties(NativeDecoder d, Track t) {
        assertEquals(t.sampleRate(), d.getSamplerate(), t + ": sample rate");
        assertEquals(t.channels(), d.getChannel(), t + ": channels");
        assertEquals(16, d.getAudioFormat(), t + ": getAudioBuf delivers 16-bit PCM");
        // Once the whole file is read, the duration is the audio's own length.
        awaitDownloadOver(d);
        assertEquals(t.audioLengthUs(), d.getDuration(), 1, t + ": duration in microseconds");
        assertEquals(100, d.getCachePercent(), t + ": a local file counts as fully cached");
    }

    private static void assertClosed(NativeDecoder d) {
        assertFalse(d.isInited(), "isInited after closeAudioPlayer");
        assertEquals(-1, d.getSamplerate(), "guarded again after closeAudioPlayer");
    }

    private static double seconds(byte[] pcm, Track t) {
        return pcm.length / (2.0 * t.channels() * t.sampleRate());
    }

    // --- tests ---

    static Stream<Track> tracks() {
        return Stream.of(Media.mp3Stereo(), Media.mp3Mono(), Media.flacStereo48k(), Media.wavMono8k());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("tracks")
    void wholeTrackMatchesTheFfmpegDecode(Track t) {
        NativeDecoder d = opened(t);
        assertProperties(d, t);
        assertEquals(0.0, d.getCurrentPosition(), "position before the first pull");

        Pcm.Pulled got = Pcm.pullToEnd(d);
        Pcm.assertSamePcm(t.referencePcm(), got.pcm, t.channels(), t.toString());
        assertEquals(1, d.isDownloadOver(), "download over at the end");
        assertEquals(seconds(got.pcm, t), d.getCurrentPosition(), 1e-3, "position at the end: the seconds delivered");

        d.closeAudioPlayer();
        assertClosed(d);
    }

    @Test
    void secondTrackAfterCloseHasItsOwnProperties() {
        NativeDecoder d = new NativeDecoder();
        Track[] order = {Media.mp3Stereo(), Media.wavMono8k(), Media.mp3Stereo()};
        for (Track t : order) {
            opened(d, t);
            assertProperties(d, t);
            Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(d).pcm, t.channels(), t.toString());
            d.closeAudioPlayer();
            assertClosed(d);
        }
    }

    static Stream<Arguments> arrayAndRequestSizes() {
        return Stream.of(
                Arguments.of(8192, 8192),    // an AudioTrack loop
                Arguments.of(1000, 1000),    // less than one decoded frame
                Arguments.of(1000, 8192),    // a request larger than the array
                Arguments.of(4096, 1 << 20), // a request far larger than the array
                Arguments.of(333, 333),      // not a whole number of samples
                // Requests into a larger array, as a ring buffer passes its
                // free room: nothing may land past the request.
                Arguments.of(8192, 1),
                Arguments.of(8192, 3),
                Arguments.of(8192, 4095),
                Arguments.of(8192, 4096),
                Arguments.of(16384, 8192));
    }

    @ParameterizedTest(name = "array {0} bytes, request {1}")
    @MethodSource("arrayAndRequestSizes")
    void anyArraySizeGivesTheSamePcm(int arrayBytes, int requestBytes) {
        Track t = Media.mp3Stereo();
        NativeDecoder d = opened(t);
        Pcm.Pulled got = Pcm.pullToEnd(d, arrayBytes, requestBytes);
        Pcm.assertSamePcm(t.referencePcm(), got.pcm, t.channels(), "array " + arrayBytes + ", request " + requestBytes);
    }

    @Test
    void emptyRequestsDeliverNothingAndConsumeNothing() {
        Track t = Media.flacStereo48k();
        NativeDecoder d = opened(t);
        for (int size : new int[] {0, -1, Integer.MIN_VALUE}) {
            byte[] buf = new byte[512];
            Arrays.fill(buf, Pcm.FILLER);
            assertEquals(0, d.getAudioBuf(buf, size), "request of " + size);
            Pcm.assertUntouchedFrom(buf, 0);
        }
        Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(d).pcm, t.channels(), "after empty requests");
    }

    @Test
    void nullArrayIsRefused() {
        NativeDecoder d = opened(Media.wavMono8k());
        long mark = log.mark();
        assertEquals(-1, d.getAudioBuf(null, 100));
        log.assertLogged(mark, "E/NativeDecoder: audioBuffer address is NULL");
    }

    /** Records what the buffering callback hears during each pull, and on which thread. */
    private static final class BufferingRecorder implements NativeDecoder.Listener {
        final List<List<Integer>> perPull = new ArrayList<>();
        final List<Thread> threads = new ArrayList<>();

        void nextPull() {
            perPull.add(new ArrayList<>());
        }

        @Override
        public void onAudioBufferingUpdate(int percent) {
            threads.add(Thread.currentThread());
            perPull.get(perPull.size() - 1).add(percent);
        }
    }

    @Test
    void bufferingCallbackHearsZeroFirstThenProgress() {
        Track t = Media.mp3Stereo();
        NativeDecoder d = opened(t);
        BufferingRecorder rec = new BufferingRecorder();
        d.setListener(rec);
        byte[] buf = new byte[8192];
        List<Integer> results = new ArrayList<>();
        int empty = 0;
        while (empty < 3) {
            rec.nextPull();
            int n = d.getAudioBuf(buf, buf.length);
            assertTrue(n >= 0, "pull failed: " + n);
            results.add(n);
            empty = (n == 0 && d.isDownloadOver() == 1) ? empty + 1 : 0;
        }
        boolean heard100 = false;
        for (int i = 0; i < rec.perPull.size(); i++) {
            List<Integer> heard = rec.perPull.get(i);
            String what = "pull " + i + " (result " + results.get(i) + ") heard " + heard;
            assertFalse(heard.isEmpty(), what);
            assertEquals(0, heard.get(0), what + ": 0 comes before decoding");
            if (results.get(i) > 0) assertTrue(heard.size() >= 2, what + ": progress after each frame");
            for (int p : heard) assertTrue(p >= 0 && p <= 100, what + ": a percentage");
            heard100 |= heard.subList(1, heard.size()).contains(100);
        }
        assertTrue(heard100, "some pull reports 100");
        for (Thread th : rec.threads) assertEquals(Thread.currentThread(), th, "callbacks on the pulling thread");
    }

    @Test
    void throwingListenerIsClearedAndPlaybackGoesOn() {
        Track t = Media.mp3Stereo();
        NativeDecoder d = opened(t);
        int[] calls = {0};
        d.setListener(new NativeDecoder.Listener() {
            @Override
            public void onAudioBufferingUpdate(int percent) {
                calls[0]++;
                throw new IllegalStateException("listener fails on purpose at " + percent);
            }
        });
        long mark = log.mark();
        // An exception left pending would be thrown out of getAudioBuf here.
        Pcm.Pulled got = Pcm.pullToEnd(d);
        Pcm.assertSamePcm(t.referencePcm(), got.pcm, t.channels(), "with a throwing listener");
        assertTrue(calls[0] > got.results.size(), "the listener kept being called: " + calls[0]);
        String warn = log.await(mark, "warning about the cleared exception",
                l -> l.startsWith("W/NativeDecoder: ") && l.contains("onAudioBufferingUpdate")
                        && l.contains("listener fails on purpose at 0"));
        assertNotNull(warn);
        // The player still answers.
        assertEquals(t.sampleRate(), d.getSamplerate());
    }

    @Test
    void failedOpenReportsItsCodeAndTheNextTrackPlays() {
        Path missing = Media.workDir().resolve("no-such-file.mp3");
        Object[][] cases = {
                {missing.toString(), -1},
                {Media.videoOnly().path.toString(), -3},
        };
        for (Object[] c : cases) {
            NativeDecoder d = new NativeDecoder();
            assertEquals(1, d.initAudioPlayer());
            assertEquals((int) c[1], d.openInput((String) c[0], 0), "openInput " + c[0]);
            d.closeAudioPlayer();
            assertClosed(d);
        }
        Track t = Media.wavMono8k();
        NativeDecoder d = opened(t);
        Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(d).pcm, t.channels(), "track after failed opens");
    }

    @Test
    void stopImmediatelyBeforeInitDoesNotSpoilTheNextTrack() {
        Track t = Media.wavMono8k();
        NativeDecoder d = new NativeDecoder();
        d.stopImmediately();
        opened(d, t);
        Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(d).pcm, t.channels(), "after stopImmediately");
    }

    @ParameterizedTest(name = "seekToMicros: {0}")
    @ValueSource(booleans = {false, true})
    void seekLandsOnTheSampleOfThatTime(boolean micros) {
        Track t = Media.mp3Sweep();
        byte[] ref = t.referencePcm();
        NativeDecoder d = opened(t);
        awaitDownloadOver(d);
        // Play a little first, so that the decoder holds the state of another place.
        byte[] buf = new byte[8192];
        for (int i = 0; i < 5; i++) assertTrue(d.getAudioBuf(buf, buf.length) >= 0);

        long mark = log.mark();
        if (micros) {
            d.seekToMicros(1_500_007L);
        } else {
            d.seekTo(1_500_007);
        }
        assertEquals(1.500007, d.getCurrentPosition(), 1e-12, "position right after the seek is the time asked for");
        log.assertLogged(mark, "I/NativeDecoder: seek position is 1500007");
        byte[] tail = Pcm.pullToEnd(d).pcm;
        int at = seekOffset(t, 1_500_007L);
        assertArrayEquals(Arrays.copyOfRange(ref, at, ref.length), tail, "after the seek: the track from the sample of 1.5 s on");
        int samples = tail.length / (2 * t.channels());
        assertEquals(1.500007 + (double) samples / t.sampleRate(), d.getCurrentPosition(), 1e-9,
                "at the end the position is the seek's time plus the samples pulled");

        // Below zero means the start.
        d.seekTo(-3);
        assertEquals(0.0, d.getCurrentPosition(), "position after a seek below zero");
        Pcm.assertSamePcm(ref, Pcm.pullToEnd(d).pcm, t.channels(), "after a seek to the start");
    }

    @Test
    void seekToMicrosReachesPastThirtyFiveMinutes() {
        Track t = Media.mp3FortyMinutes();
        NativeDecoder d = opened(t);
        awaitDownloadOver(d, 60);
        long us = 38L * 60 * 1_000_000;
        assertTrue(us > Integer.MAX_VALUE, "beyond what seekTo(int) can say");

        long mark = log.mark();
        d.seekToMicros(us);
        assertEquals(38 * 60.0, d.getCurrentPosition(), "position right after the seek");
        log.assertLogged(mark, "I/NativeDecoder: seek position is " + us);
        byte[] ref = t.referencePcm();
        byte[] tail = Pcm.pullToEnd(d).pcm;
        int at = seekOffset(t, us);
        assertArrayEquals(Arrays.copyOfRange(ref, at, ref.length), tail, "the track from the sample of 38:00 on");
        int samples = tail.length / (2 * t.channels());
        assertEquals(38 * 60.0 + (double) samples / t.sampleRate(), d.getCurrentPosition(), 1e-9,
                "at the end the position is the seek's time plus the samples pulled");
    }

    @Test
    void mixedCopyPlaysAsTheOriginal() throws IOException {
        Track t = Media.mp3Stereo();
        Path mixed = Media.workDir().resolve("mixed-copy.mp3");
        Files.deleteIfExists(mixed);
        NativeDecoder d = new NativeDecoder();

        long mark = log.mark();
        assertEquals(1, d.mixAudio(t.path.toString(), mixed.toString()), "mixAudio of an MP3 with many frames");
        log.assertLogged(mark, "I/NativeDecoder: mix audio: " + t.path + " --> " + mixed);
        byte[] original = Files.readAllBytes(t.path);
        byte[] copy = Files.readAllBytes(mixed);
        assertEquals(original.length + 4, copy.length, "the mixed copy carries a 4-byte tag");
        assertEquals("OOXX", new String(copy, copy.length - 4, 4, StandardCharsets.US_ASCII));
        assertFalse(Arrays.equals(original, Arrays.copyOf(copy, original.length)), "bytes were substituted");

        opened(d, Media.alias(t, mixed));
        Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(d).pcm, t.channels(), "mixed copy");
        d.closeAudioPlayer();

        Path nowhere = Media.workDir().resolve("no-such-dir").resolve("x.mp3");
        assertEquals(-1, d.mixAudio(Media.workDir().resolve("missing.mp3").toString(), nowhere.toString()),
                "mixAudio of a missing source");
        assertFalse(Files.exists(nowhere));
    }

    @Test
    void closeDropsTheObjectAndInitHoldsIt() {
        // Built in a helper so that no strong reference stays on this frame.
        WeakReference<NativeDecoder> first = initialisedElsewhere();
        assertFalse(collected(first), "the player holds the object it was initialised with");

        // A second init without close takes the new object and lets the old go.
        WeakReference<NativeDecoder> second = initialisedElsewhere();
        assertTrue(collected(first), "the object of the earlier init was released");
        assertFalse(collected(second), "the current object is held");

        new NativeDecoder().closeAudioPlayer();
        assertTrue(collected(second), "closeAudioPlayer releases the object");
    }

    private static WeakReference<NativeDecoder> initialisedElsewhere() {
        NativeDecoder d = new NativeDecoder();
        assertEquals(1, d.initAudioPlayer());
        return new WeakReference<>(d);
    }

    private static boolean collected(WeakReference<?> ref) {
        for (int i = 0; i < 20 && ref.get() != null; i++) {
            System.gc();
            Pcm.sleepMs(10);
        }
        return ref.get() == null;
    }

    @Test
    void listenerCanBeRemoved() {
        NativeDecoder d = opened(Media.wavMono8k());
        BufferingRecorder rec = new BufferingRecorder();
        d.setListener(rec);
        assertEquals(rec, d.getListener());
        d.setListener(null);
        assertNull(d.getListener());
        rec.nextPull();
        assertNotEquals(-1, d.getAudioBuf(new byte[4096], 4096));
        assertTrue(rec.perPull.get(0).isEmpty(), "a removed listener hears nothing");
    }
}
