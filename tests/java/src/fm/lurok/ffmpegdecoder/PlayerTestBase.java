package fm.lurok.ffmpegdecoder;

import static org.junit.jupiter.api.Assertions.assertEquals;

import fm.lurok.tonedeck.testing.NativeLog;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;

/**
 * What every test class that plays through the Java class starts from: the
 * native log opened, the bridge bound to this JVM once, and the player closed
 * after each test, since there is one player per process and a failed test
 * must not leave it open for the next.
 */
abstract class PlayerTestBase {

    static NativeLog log;

    @BeforeAll
    static void bindPlayer() {
        log = NativeLog.open();
        assertEquals(0, new NativeDecoder().initNativeContext());
    }

    @AfterEach
    void closeWhateverIsOpen() {
        new NativeDecoder().closeAudioPlayer();
    }
}
