package fm.lurok.tonedeck.testing;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import fm.lurok.ffmpegdecoder.NativeDecoder;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.List;

/** Pulling PCM through the Java class as a player does, and comparing it. */
public final class Pcm {

    private Pcm() {}

    /** Filler the arrays hold before each pull, so that untouched bytes show. */
    public static final byte FILLER = 0x5A;
    // Empty pulls in a row, after the whole input was read, that mean the end.
    private static final int END_EMPTY_PULLS = 3;

    /** What a loop of pulls gave. */
    public static final class Pulled {
        public final byte[] pcm;
        /** The result of every getAudioBuf call, in order. */
        public final List<Integer> results;

        Pulled(byte[] pcm, List<Integer> results) {
            this.pcm = pcm;
            this.results = results;
        }
    }

    /**
     * Pulls the open track to its end with arrays of {@code arrayBytes} and
     * requests of {@code requestBytes}. Checks every call: no error result, no
     * more than the request or the array holds, zero bytes past what was
     * written up to the request, and the array untouched past the request.
     */
    public static Pulled pullToEnd(NativeDecoder d, int arrayBytes, int requestBytes) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        List<Integer> results = new ArrayList<>();
        byte[] buf = new byte[arrayBytes];
        int empty = 0;
        long deadline = System.nanoTime() + 30_000_000_000L;
        while (true) {
            java.util.Arrays.fill(buf, FILLER);
            int n = d.getAudioBuf(buf, requestBytes);
            results.add(n);
            assertTrue(n >= 0, "getAudioBuf failed with " + n + " after " + out.size() + " bytes");
            int room = Math.max(0, Math.min(arrayBytes, requestBytes));
            assertTrue(n <= room, "getAudioBuf reported " + n + " bytes for a request of " + requestBytes
                    + " into an array of " + arrayBytes);
            assertZeroBetween(buf, n, room);
            assertUntouchedFrom(buf, room);
            out.write(buf, 0, n);
            if (n > 0) {
                empty = 0;
            } else if (d.isDownloadOver() == 1) {
                if (++empty >= END_EMPTY_PULLS) break;
            } else {
                sleepMs(5);
            }
            if (System.nanoTime() > deadline) fail("track did not end within 30 s (" + out.size() + " bytes so far)");
        }
        return new Pulled(out.toByteArray(), results);
    }

    public static Pulled pullToEnd(NativeDecoder d) {
        return pullToEnd(d, 8192, 8192);
    }

    /** The array is zero from {@code from} to its end. */
    public static void assertZeroBeyond(byte[] buf, int from) {
        assertZeroBetween(buf, from, buf.length);
    }

    /** The array is zero from {@code from} up to {@code to}. */
    public static void assertZeroBetween(byte[] buf, int from, int to) {
        for (int i = Math.max(from, 0); i < to; i++) {
            if (buf[i] != 0) {
                fail("byte " + i + " of the array is " + buf[i] + " after a result of " + from + " (array of " + buf.length + ")");
            }
        }
    }

    /** The array still holds {@link #FILLER} from {@code from} to its end. */
    public static void assertUntouchedFrom(byte[] buf, int from) {
        for (int i = Math.max(from, 0); i < buf.length; i++) {
            if (buf[i] != FILLER) {
                fail("byte " + i + " of the array, past the request of " + from + ", was overwritten with " + buf[i]);
            }
        }
    }

    /** Same PCM, byte for byte; the message names the first difference by sample frame. */
    public static void assertSamePcm(byte[] expected, byte[] actual, int channels, String what) {
        int frameBytes = 2 * channels;
        int n = Math.min(expected.length, actual.length);
        for (int i = 0; i < n; i++) {
            if (expected[i] != actual[i]) {
                fail(what + ": PCM differs first at byte " + i + " (sample frame " + i / frameBytes + ") of "
                        + expected.length + " expected, " + actual.length + " decoded");
            }
        }
        assertEquals(expected.length, actual.length, what + ": PCM length in bytes");
    }

    /**
     * Where {@code slice} begins in {@code whole}, at a sample-frame boundary,
     * or -1. The first {@code probeBytes} are matched and the rest then
     * compared, so the slice must be an exact tail or part of the whole.
     */
    public static int indexOf(byte[] whole, byte[] slice, int channels) {
        int frameBytes = 2 * channels;
        int probe = Math.min(slice.length, 256 * frameBytes);
        outer:
        for (int at = 0; at + probe <= whole.length; at += frameBytes) {
            for (int i = 0; i < probe; i++) {
                if (whole[at + i] != slice[i]) continue outer;
            }
            return at;
        }
        return -1;
    }

    public static void sleepMs(long ms) {
        try {
            Thread.sleep(ms);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            fail("interrupted");
        }
    }
}
