package fm.lurok.ffmpegdecoder;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import fm.lurok.tonedeck.testing.Media;
import fm.lurok.tonedeck.testing.NativeLog;
import fm.lurok.tonedeck.testing.Pcm;

import java.util.Arrays;
import java.util.function.Function;
import java.util.stream.Stream;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The player before any initAudioPlayer. This class runs in a JVM of its own
 * and never initialises the player, so every call here meets the guard. The
 * first refusal is logged and, since the state never changes here, every
 * later one is only counted (RobustnessTest sees the count come out).
 */
class GuardTest {

    private static final String NOT_INITED = "E/NativeDecoder: decoder not initialed";

    private static NativeLog log;
    private static NativeDecoder decoder;

    @BeforeAll
    static void bind() {
        log = NativeLog.open();
        decoder = new NativeDecoder();
        long mark = log.mark();
        assertEquals(0, decoder.initNativeContext(), "initNativeContext: GetJavaVM status");
        log.assertLogged(mark, "I/NativeDecoder: Native Decode v2.3 (2013-8-29)");
        mark = log.mark();
        assertEquals(-1, decoder.getSamplerate(), "the first refusal");
        log.assertLogged(mark, NOT_INITED);
    }

    static Stream<Arguments> guardedGetters() {
        return Stream.of(
                guarded("getSamplerate", NativeDecoder::getSamplerate, -1),
                guarded("getChannel", NativeDecoder::getChannel, -1),
                guarded("getAudioFormat", NativeDecoder::getAudioFormat, -1),
                guarded("getCachePercent", NativeDecoder::getCachePercent, -1),
                guarded("isDownloadOver", NativeDecoder::isDownloadOver, -1),
                // -1 as a 64-bit value, not a 32-bit -1 widened from garbage.
                guarded("getDuration", NativeDecoder::getDuration, -1L),
                guarded("getCurrentPosition", NativeDecoder::getCurrentPosition, -1.0),
                guarded("getAudioBuf", d -> d.getAudioBuf(new byte[64], 64), -1));
    }

    private static Arguments guarded(String name, Function<NativeDecoder, Object> call, Object expected) {
        return Arguments.of(name, call, expected);
    }

    /** Polled as an app polls between tracks: each call refuses, and none floods the log. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("guardedGetters")
    void guardedMethodRefusesQuietlyAfterTheFirst(String name, Function<NativeDecoder, Object> call, Object expected) {
        long mark = log.mark();
        for (int i = 0; i < 1000; i++) assertEquals(expected, call.apply(decoder), name + " before initAudioPlayer");
        log.assertNotLogged(mark, NOT_INITED);
    }

    @Test
    void guardedPullLeavesTheArrayAlone() {
        byte[] buf = new byte[256];
        Arrays.fill(buf, Pcm.FILLER);
        byte[] before = buf.clone();
        assertEquals(-1, decoder.getAudioBuf(buf, buf.length));
        assertArrayEquals(before, buf, "a refused pull must not touch the array");
    }

    @Test
    void seekIsGuarded() {
        long mark = log.mark();
        decoder.seekTo(1_000_000);
        log.assertNotLogged(mark, "I/NativeDecoder: seek position is 1000000");

        mark = log.mark();
        decoder.seekToMicros(3_000_000_000L);
        log.assertNotLogged(mark, "I/NativeDecoder: seek position is 3000000000");
    }

    @Test
    void notInitialised() {
        long mark = log.mark();
        assertFalse(decoder.isInited());
        // isInited answers quietly.
        log.assertNotLogged(mark, NOT_INITED);
    }

    @Test
    void closeWithoutInitDoesNotReachTheEngine() {
        long mark = log.mark();
        decoder.closeAudioPlayer();
        decoder.closeAudioPlayer();
        log.assertNotLogged(mark, "D/NativeDecoder: close_audioplayer");
        assertFalse(decoder.isInited());
        assertEquals(-1, decoder.getSamplerate(), "still guarded after a close without init");
    }

    /**
     * An open before any init would leave a track that no close releases
     * (close does nothing before an init): it is refused, and nothing of the
     * track is opened or read.
     */
    @Test
    void openInputBeforeInitIsRefused() {
        String track = Media.flacStereo48k().path.toString();
        for (int autoDownload : new int[] {0, 1}) {
            long mark = log.mark();
            assertEquals(-1, decoder.openInput(track, autoDownload), "openInput before initAudioPlayer");
            log.assertLogged(mark, "D/NativeDecoder: openInput result -1: "
                    + NativeDecoder.resultText(NativeDecoder.RESULT_OF_OPEN, -1));
            log.assertNotLogged(mark, "D/NativeDecoder: start openInput");
            log.assertNotLogged(mark, "D/NativeDecoder: download_thread_process start");
            assertEquals(-1L, decoder.getDuration(), "nothing is open");
        }
    }

    @Test
    void stopImmediatelyWorksInAnyState() {
        decoder.stopImmediately();
        assertFalse(decoder.isInited());
    }

    static Stream<Arguments> nullStrings() {
        return Stream.of(
                Arguments.of("openInput(null)", (Function<NativeDecoder, Integer>) d -> d.openInput(null, 0)),
                Arguments.of("openInput(null, autoDownload)", (Function<NativeDecoder, Integer>) d -> d.openInput(null, 1)),
                Arguments.of("mixAudio(null, target)", (Function<NativeDecoder, Integer>) d -> d.mixAudio(null, "/tmp/x.mp3")),
                Arguments.of("mixAudio(source, null)", (Function<NativeDecoder, Integer>) d -> d.mixAudio("/tmp/x.mp3", null)),
                Arguments.of("mixAudio(null, null)", (Function<NativeDecoder, Integer>) d -> d.mixAudio(null, null)));
    }

    // A null string is refused as such whatever the state: the null check
    // comes before openInput's init guard, and mixAudio has none.
    @ParameterizedTest(name = "{0}")
    @MethodSource("nullStrings")
    void nullStringIsRefusedWithMinusFour(String name, Function<NativeDecoder, Integer> call) {
        long mark = log.mark();
        assertEquals(-4, call.apply(decoder), name);
        log.assertNotLogged(mark, "D/NativeDecoder: start openInput");
        log.assertNotLogged(mark, "D/NativeDecoder: start mixing mp3!!!");
    }

    @Test
    void nullCachePathIsWarnedAbout() {
        long mark = log.mark();
        decoder.setAutoDownloadCachePath(null);
        log.assertLogged(mark, "W/NativeDecoder: auto download cache path null!");
    }
}
