package fm.lurok.tonedeck.cli;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import fm.lurok.tonedeck.testing.Media;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.stream.Stream;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The WAV container of the play command, without the decoder. */
class WavWriterTest {

    static Stream<Arguments> shapes() {
        // rate, channels, bytes written in pieces, bytes kept (whole sample frames only)
        return Stream.of(
                Arguments.of(44100, 2, new int[] {4608, 4608, 100}, 9316),
                Arguments.of(8000, 1, new int[] {1, 2, 3}, 6),
                Arguments.of(48000, 2, new int[] {7}, 4),
                Arguments.of(22050, 1, new int[] {}, 0),
                Arguments.of(96000, 6, new int[] {13, 12}, 24));
    }

    @ParameterizedTest(name = "{0} Hz, {1} channels")
    @MethodSource("shapes")
    void headerDescribesWhatWasWritten(int rate, int channels, int[] pieces, int keptBytes) throws IOException {
        Path f = Media.workDir().resolve("writer-" + rate + "-" + channels + ".wav");
        byte[] all = new byte[Arrays.stream(pieces).sum()];
        for (int i = 0; i < all.length; i++) all[i] = (byte) (i * 7 + 1);
        try (WavWriter w = new WavWriter(f, rate, channels)) {
            int at = 0;
            for (int n : pieces) {
                w.write(Arrays.copyOfRange(all, at, at + n), n);
                at += n;
            }
        }
        byte[] file = Files.readAllBytes(f);
        assertEquals(44 + keptBytes, file.length, "file size");
        ByteBuffer b = ByteBuffer.wrap(file).order(ByteOrder.LITTLE_ENDIAN);
        assertEquals(36 + keptBytes, b.getInt(4), "RIFF size");
        assertEquals(channels, b.getShort(22));
        assertEquals(rate, b.getInt(24));
        assertEquals(rate * channels * 2, b.getInt(28), "byte rate");
        assertEquals(2 * channels, b.getShort(32), "block align");
        assertEquals(keptBytes, b.getInt(40), "data size");
        assertArrayEquals(Arrays.copyOf(all, keptBytes), Arrays.copyOfRange(file, 44, file.length), "samples in order");
    }

    @Test
    void badStreamShapeIsRefused() {
        Path f = Media.workDir().resolve("writer-bad.wav");
        assertThrows(IllegalArgumentException.class, () -> new WavWriter(f, 0, 2));
        assertThrows(IllegalArgumentException.class, () -> new WavWriter(f, 44100, 0));
    }

    @Test
    void defaultOutputNames() {
        String[][] cases = {
                {"/music/track.mp3", "track.wav"},
                {"song.flac", "song.wav"},
                {"http://127.0.0.1:8080/a/b/tune.mp3?token=1", "tune.wav"},
                {"http://example.com/", "track.wav"},
                {"/music/.hidden", ".hidden.wav"},
                {"noext", "noext.wav"},
        };
        for (String[] c : cases) assertEquals(c[1], Play.defaultOutput(c[0]), c[0]);
    }
}
