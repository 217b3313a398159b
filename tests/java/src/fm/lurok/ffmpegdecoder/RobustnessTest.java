package fm.lurok.ffmpegdecoder;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import fm.lurok.tonedeck.testing.CloseDelimitedServer;
import fm.lurok.tonedeck.testing.HttpFileServer;
import fm.lurok.tonedeck.testing.Media;
import fm.lurok.tonedeck.testing.Media.Track;
import fm.lurok.tonedeck.testing.Pcm;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * What an app's ordinary mistakes and a server's habits get: a clear result
 * and a log line, never a crash, a hang or a misleading figure. The test JVM
 * runs with TONEDECK_SERVICE_DOMAIN=127.0.0.1, so the test servers count as
 * the service.
 */
class RobustnessTest extends PlayerTestBase {

    private static HttpFileServer server;

    @BeforeAll
    static void start() throws IOException {
        server = new HttpFileServer(Media.workDir());
    }

    @AfterAll
    static void stop() {
        if (server != null) server.close();
    }

    private static NativeDecoder initialised() {
        NativeDecoder d = new NativeDecoder();
        assertEquals(1, d.initAudioPlayer(), "initAudioPlayer");
        return d;
    }

    private static Path fresh(String dir, String name) throws IOException {
        Path d = Media.workDir().resolve(dir);
        Files.createDirectories(d);
        Path p = d.resolve(name);
        Files.deleteIfExists(p);
        return p;
    }

    private static void awaitDownloadOver(NativeDecoder d, long timeoutMs) {
        long deadline = System.nanoTime() + timeoutMs * 1_000_000L;
        while (d.isDownloadOver() != 1) {
            assertTrue(System.nanoTime() < deadline, "the download was not over within " + timeoutMs + " ms");
            Pcm.sleepMs(2);
        }
    }

    // --- an app's mistakes ---

    @Test
    void secondOpenWithoutCloseIsRefusedAndTheOpenTrackPlaysOn() {
        Track playing = Media.mp3Stereo();
        NativeDecoder d = initialised();
        assertEquals(0, d.openInput(playing.path.toString(), 0));
        long mark = log.mark();
        assertEquals(-1, d.openInput(Media.flacStereo48k().path.toString(), 0), "a second open over an open one");
        log.assertLogged(mark, "E/NativeDecoder: openInput refused: an input is already open, close it first");
        assertEquals(playing.sampleRate(), d.getSamplerate(), "the open track's properties stay");
        Pcm.assertSamePcm(playing.referencePcm(), Pcm.pullToEnd(d).pcm, playing.channels(), "the open track");
    }

    @Test
    void initWhileATrackIsOpenClosesItFirst() {
        Track first = Media.flacStereo48k();
        Track next = Media.mp3Mono();
        NativeDecoder d = initialised();
        assertEquals(0, d.openInput(first.path.toString(), 0));
        long mark = log.mark();
        assertEquals(1, d.initAudioPlayer(), "init over an open track");
        log.assertLogged(mark, "W/NativeDecoder: init_audioplayer: an input is still open, closing it first");
        log.assertLogged(mark, "D/NativeDecoder: close_audioplayer end");
        assertEquals(0, d.getDuration(), "nothing is open after the init");
        assertEquals(0, d.openInput(next.path.toString(), 0), "the next track opens");
        awaitDownloadOver(d, 10_000);
        assertEquals(next.audioLengthUs(), d.getDuration(), 1, "and reports its own duration");
        Pcm.assertSamePcm(next.referencePcm(), Pcm.pullToEnd(d).pcm, next.channels(), next.toString());
    }

    /** Closes the player from its own completion callback, on the download thread. */
    private static final class ClosingListener implements NativeDecoder.Listener {
        final NativeDecoder decoder;
        final CountDownLatch closed = new CountDownLatch(1);
        volatile long closeNanos = -1;
        volatile String url;

        ClosingListener(NativeDecoder decoder) {
            this.decoder = decoder;
        }

        @Override
        public void onAutoDownloadComplete(String u) {
            url = u;
            long t0 = System.nanoTime();
            decoder.closeAudioPlayer();
            closeNanos = System.nanoTime() - t0;
            closed.countDown();
        }
    }

    @Test
    void closeFromTheCompletionCallbackReturns() throws Exception {
        Track t = Media.mp3Stereo();
        Path cache = fresh("close-in-callback", "track.mp3");
        NativeDecoder d = initialised();
        ClosingListener listener = new ClosingListener(d);
        d.setListener(listener);
        d.setAutoDownloadCachePath(cache.toString());
        String url = server.url(t.path.getFileName().toString());
        assertEquals(0, d.openInput(url, 1));
        assertTrue(listener.closed.await(10, TimeUnit.SECONDS), "closeAudioPlayer in the callback did not return");
        assertTrue(listener.closeNanos < 1_000_000_000L, "close took " + listener.closeNanos / 1e6 + " ms");
        assertEquals(url, listener.url);
        assertFalse(d.isInited(), "closed");
        assertArrayEquals(Files.readAllBytes(t.path), Files.readAllBytes(cache), "the cache file is whole");
        // The player is usable again once the download thread has left.
        d.setListener(null);
        NativeDecoder next = initialised();
        assertEquals(0, next.openInput(t.path.toString(), 0));
        Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(next).pcm, t.channels(), "the next session");
    }

    /** Starts the next track from the completion callback, on the download thread, as an app's playlist does. */
    private static final class NextTrackListener implements NativeDecoder.Listener {
        final NativeDecoder decoder;
        final String next;
        final CountDownLatch started = new CountDownLatch(1);
        volatile long initNanos = -1;
        volatile int initResult;
        volatile int openResult;

        NextTrackListener(NativeDecoder decoder, String next) {
            this.decoder = decoder;
            this.next = next;
        }

        @Override
        public void onAutoDownloadComplete(String u) {
            long t0 = System.nanoTime();
            initResult = decoder.initAudioPlayer();
            initNanos = System.nanoTime() - t0;
            openResult = decoder.openInput(next, 0);
            started.countDown();
        }
    }

    /** The init in the callback closes the finished track and does not wait for the thread that calls it. */
    @Test
    void nextTrackFromTheCompletionCallback() throws Exception {
        Track t = Media.mp3Stereo();
        Track next = Media.flacStereo48k();
        Path cache = fresh("next-in-callback", "track.mp3");
        NativeDecoder d = initialised();
        NextTrackListener listener = new NextTrackListener(d, next.path.toString());
        d.setListener(listener);
        d.setAutoDownloadCachePath(cache.toString());
        assertEquals(0, d.openInput(server.url(t.path.getFileName().toString()), 1));
        assertTrue(listener.started.await(10, TimeUnit.SECONDS), "the callback did not start the next track");
        assertEquals(1, listener.initResult, "initAudioPlayer in the callback");
        assertTrue(listener.initNanos < 500_000_000L, "init in the callback took " + listener.initNanos / 1e6 + " ms");
        assertEquals(0, listener.openResult, "openInput of the next track in the callback");
        d.setListener(null);
        assertArrayEquals(Files.readAllBytes(t.path), Files.readAllBytes(cache), "the finished track's cache file is whole");
        assertEquals(next.durationUs(), d.getDuration(), 1, "the next track is the open one");
        Pcm.assertSamePcm(next.referencePcm(), Pcm.pullToEnd(d).pcm, next.channels(), "the next track");
    }

    /**
     * A listener that stops playback from the buffering callback, on the
     * pulling thread, in the middle of a pull: Java is called with no engine
     * lock held, so the close goes through and the pull returns.
     */
    @Test
    void closeFromTheBufferingCallbackReturnsAndTheNextTrackPlays() throws Exception {
        Track t = Media.mp3Stereo();
        NativeDecoder d = initialised();
        assertEquals(0, d.openInput(t.path.toString(), 0));
        long[] closeNanos = {-1};
        int[] heard = {0};
        d.setListener(new NativeDecoder.Listener() {
            @Override
            public void onAudioBufferingUpdate(int percent) {
                heard[0]++;
                if (percent > 0 && closeNanos[0] < 0) {
                    long t0 = System.nanoTime();
                    d.closeAudioPlayer();
                    closeNanos[0] = System.nanoTime() - t0;
                }
            }
        });
        byte[] buf = new byte[8192];
        int[] results = new int[3];
        Thread puller = new Thread(() -> {
            for (int i = 0; i < results.length; i++) results[i] = d.getAudioBuf(buf, buf.length);
        });
        puller.setDaemon(true);  // a deadlocked pull must not keep the test JVM alive
        puller.start();
        puller.join(10_000);
        assertFalse(puller.isAlive(), "a close from onAudioBufferingUpdate left the pull waiting");
        assertTrue(closeNanos[0] >= 0 && closeNanos[0] < 1_000_000_000L, "close in the callback took "
                + closeNanos[0] / 1e6 + " ms");
        assertTrue(results[0] > 0, "the pull in which the player closed returns what it wrote: " + results[0]);
        assertEquals(-1, results[1], "a pull after the close is refused");
        assertFalse(d.isInited(), "closed");
        d.setListener(null);
        NativeDecoder next = initialised();
        assertEquals(0, next.openInput(t.path.toString(), 0));
        Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(next).pcm, t.channels(), "the next session");
    }

    // --- the log between tracks ---

    private static final String NOT_INITED = "E/NativeDecoder: decoder not initialed";

    /** The lines since MARK that are about the refusal: the line itself, and its count. */
    private static List<String> notInitedLines(long mark) {
        return log.since(mark).stream().filter(l -> l.contains("decoder not initialed")).toList();
    }

    /**
     * Getters polled between tracks, as a UI does: "decoder not initialed"
     * is logged once after the close and the rest only counted; the next
     * time it is logged, after the next change of state, the count comes
     * with it.
     */
    @Test
    void gettersPolledBetweenTracksLogTheRefusalOnceAndThenItsCount() {
        NativeDecoder d = initialised();
        d.closeAudioPlayer();
        long mark = log.mark();
        int polls = 0;
        for (int i = 0; i < 500; i++) {
            assertEquals(-1, d.getSamplerate());
            assertEquals(-1, d.getCachePercent());
            assertEquals(-1L, d.getDuration());
            assertEquals(-1, d.isDownloadOver());
            polls += 4;
        }
        List<String> first = notInitedLines(mark);
        assertEquals(1, first.stream().filter(NOT_INITED::equals).count(), "after the close: " + first);
        assertEquals(NOT_INITED, first.get(first.size() - 1), "after the close: " + first);

        initialised().closeAudioPlayer();
        mark = log.mark();
        assertEquals(-1, d.getChannel());
        assertEquals(List.of("E/NativeDecoder: " + (polls - 1) + " more like \"decoder not initialed\" not logged",
                NOT_INITED), notInitedLines(mark), "after the next track");
    }

    // --- a server's habits ---

    /**
     * A body that ends where the server closes the connection: the download
     * is over soon after the close, the PCM is the whole track, no cache file
     * is kept and no completion reported (the end cannot be told from a
     * cut), an unknown duration reads 0, and a seek lands in what is held.
     */
    @Test
    void closeDelimitedBodyEndsTheDownload() throws Exception {
        Track t = Media.aacAdts();
        Path cache = fresh("close-delimited", "track.aac");
        try (CloseDelimitedServer raw = new CloseDelimitedServer(Files.readAllBytes(t.path))) {
            NativeDecoder d = initialised();
            List<String> notices = new ArrayList<>();
            d.setListener(new NativeDecoder.Listener() {
                @Override
                public void onAutoDownloadComplete(String url) {
                    notices.add(url);
                }
            });
            d.setAutoDownloadCachePath(cache.toString());
            assertEquals(0, d.openInput(raw.url("track.aac"), 1));
            awaitDownloadOver(d, 10_000);
            long overNanos = System.nanoTime();
            assertTrue(raw.lastCloseNanos() > 0, "the server closed the connection");
            long overAfterCloseMs = (overNanos - raw.lastCloseNanos()) / 1_000_000L;
            assertTrue(overAfterCloseMs < 1000, "over " + overAfterCloseMs + " ms after the server's close");
            assertEquals(0, d.getDuration(), "an unknown duration reads 0");
            // It may have had no end: what it holds can be sought in, by its
            // time since the open.
            long mark = log.mark();
            d.seekTo(500_000);
            log.assertLogged(mark, "I/NativeDecoder: seek position is 500000");
            // Landed on the sample of 0.5 s: AAC's restarted decoder is only
            // close to a decode from the start (the seek tests bound it).
            byte[] whole = t.referencePcm();
            int from = Math.toIntExact(500_000L * t.sampleRate() / 1_000_000 * 2 * t.channels());
            assertEquals(whole.length - from, Pcm.pullToEnd(d).pcm.length, "close-delimited " + t + " from 0.5 s");
            // Without a size it may have had no end: the share of what is
            // read ahead, all of it once the body has ended.
            assertEquals(100, d.getCachePercent(), "no size: the share read ahead, whole at the end");
            assertFalse(Files.exists(cache), "no cache file for an end that may be a cut");
            assertTrue(notices.isEmpty(), "no completion: " + notices);
        }
    }

    static Stream<Track> wholeDownloads() {
        return Stream.of(Media.mp3Stereo(), Media.mp3WithCover());
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("wholeDownloads")
    void cachePercentIsExactlyHundredWhenTheDownloadIsWhole(Track t) throws IOException {
        Path cache = fresh("percent", t.path.getFileName().toString());
        NativeDecoder d = initialised();
        d.setAutoDownloadCachePath(cache.toString());
        assertEquals(0, d.openInput(server.url(t.path.getFileName().toString()), 1));
        awaitDownloadOver(d, 10_000);
        assertEquals(100, d.getCachePercent(), t + ": the whole file came");
        assertArrayEquals(Files.readAllBytes(t.path), Files.readAllBytes(cache));
    }

    // --- progress of a pull ---

    /** Every onAudioBufferingUpdate of every call, one list a call. */
    private static final class ProgressRecorder implements NativeDecoder.Listener {
        final List<List<Integer>> calls = new ArrayList<>();

        @Override
        public void onAudioBufferingUpdate(int percent) {
            // The bridge reports 0 before each call decodes.
            if (percent == 0 || calls.isEmpty()) calls.add(new ArrayList<>());
            calls.get(calls.size() - 1).add(percent);
        }
    }

    static Stream<Arguments> progressShapes() {
        return Stream.of(
                Arguments.of(Media.vorbis(), 8192, 8192),
                Arguments.of(Media.mp3Stereo(), 16384, 16384),
                Arguments.of(Media.mp3Stereo(), 16384, 8192));
    }

    @ParameterizedTest(name = "{0} into {1}-byte arrays, requests of {2}")
    @MethodSource("progressShapes")
    void progressStaysWithinAHundredAndNeverFallsInACall(Track t, int arrayBytes, int requestBytes) {
        NativeDecoder d = initialised();
        ProgressRecorder progress = new ProgressRecorder();
        d.setListener(progress);
        assertEquals(0, d.openInput(t.path.toString(), 0));
        Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(d, arrayBytes, requestBytes).pcm, t.channels(), t.toString());
        d.setListener(null);
        assertFalse(progress.calls.isEmpty());
        for (List<Integer> call : progress.calls) {
            for (int i = 1; i < call.size(); i++) {
                int v = call.get(i);
                assertTrue(v >= 0 && v <= 100, "progress " + v + " in " + call);
                assertTrue(v >= call.get(i - 1), "progress fell within a call: " + call);
            }
        }
        if (t == Media.mp3Stereo() && requestBytes == 8192) {
            // Ordinary frames (4608 bytes) into a request of 8192 still
            // report 50, then 100.
            assertTrue(progress.calls.stream().anyMatch(c -> c.equals(List.of(0, 50, 100))),
                    "no call reported 0, 50, 100: " + progress.calls.subList(0, Math.min(8, progress.calls.size())));
        }
    }

    // --- paths beyond the Basic Multilingual Plane ---

    @Test
    void emojiPathsOpenCacheAndMix() throws IOException {
        Track t = Media.mp3Stereo();
        Path dir = Media.workDir().resolve("emoji");
        Files.createDirectories(dir);
        Path song = dir.resolve("\uD83C\uDFB5 song.mp3");
        Files.copy(t.path, song, StandardCopyOption.REPLACE_EXISTING);

        NativeDecoder d = initialised();
        assertEquals(0, d.openInput(song.toString(), 0), "openInput of " + song);
        Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(d).pcm, t.channels(), song.toString());
        d.closeAudioPlayer();

        Path cache = fresh("emoji", "\uD83C\uDFB5 cache.mp3");
        d = initialised();
        d.setAutoDownloadCachePath(cache.toString());
        assertEquals(0, d.openInput(server.url(t.path.getFileName().toString()), 1));
        awaitDownloadOver(d, 10_000);
        d.closeAudioPlayer();
        assertTrue(Files.exists(cache), "the cache file is at the emoji path");
        assertArrayEquals(Files.readAllBytes(t.path), Files.readAllBytes(cache));

        Path mixed = fresh("emoji", "\uD83C\uDFB5 mixed.mp3");
        assertEquals(1, new NativeDecoder().mixAudio(song.toString(), mixed.toString()));
        assertTrue(Files.size(mixed) == Files.size(song) + 4, "the mixed copy carries its trailer");
        try (Stream<Path> left = Files.list(dir)) {
            List<String> names = left.map(p -> p.getFileName().toString()).sorted().toList();
            assertEquals(List.of("\uD83C\uDFB5 cache.mp3", "\uD83C\uDFB5 mixed.mp3", "\uD83C\uDFB5 song.mp3"), names,
                    "no file under another name");
        }
    }

    @Test
    void aStringThatNamesNoPathIsRefused() {
        NativeDecoder d = initialised();
        // A lone surrogate half has no UTF-8 form; U+0000 ends every C path.
        assertEquals(-4, d.openInput("/tmp/a\uD83C.mp3", 0));
        assertEquals(-4, d.openInput("/tmp/a\u0000b.mp3", 0));
        assertEquals(-4, d.mixAudio("/tmp/a\uDFB5.mp3", "/tmp/b.mp3"));
    }
}
