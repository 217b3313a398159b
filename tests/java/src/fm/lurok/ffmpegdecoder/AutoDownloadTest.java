package fm.lurok.ffmpegdecoder;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import fm.lurok.tonedeck.testing.HttpFileServer;
import fm.lurok.tonedeck.testing.Media;
import fm.lurok.tonedeck.testing.Media.Track;
import fm.lurok.tonedeck.testing.Pcm;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Online tracks from a real HTTP server on 127.0.0.1, saved to the cache path
 * while they play. The test JVM runs with TONEDECK_SERVICE_DOMAIN=127.0.0.1,
 * so that the server counts as the service.
 */
class AutoDownloadTest extends PlayerTestBase {

    private static HttpFileServer server;

    @BeforeAll
    static void start() throws IOException {
        assertEquals("127.0.0.1", System.getenv("TONEDECK_SERVICE_DOMAIN"), "the test JVM's service domain");
        server = new HttpFileServer(Media.workDir());
    }

    @AfterAll
    static void stop() {
        if (server != null) server.close();
    }

    /** Remembers the auto-download notice and the thread it came on. */
    private static final class DownloadRecorder implements NativeDecoder.Listener {
        volatile String url;
        volatile Thread thread;

        @Override
        public void onAutoDownloadComplete(String u) {
            thread = Thread.currentThread();
            url = u;
        }
    }

    private static Path freshCachePath(String dir, String name) throws IOException {
        Path d = Media.workDir().resolve(dir);
        Files.createDirectories(d);
        Path p = d.resolve(name);
        Files.deleteIfExists(p);
        return p;
    }

    /** Plays the online track to its end and checks the PCM against the file's decode. */
    private static NativeDecoder playOnline(NativeDecoder d, Track t, String url, int autoDownload) {
        assertEquals(0, d.openInput(url, autoDownload), "openInput " + url);
        Pcm.assertSamePcm(t.referencePcm(), Pcm.pullToEnd(d).pcm, t.channels(), url);
        assertEquals(1, d.isDownloadOver());
        return d;
    }

    private static void assertSaved(Path cache, Track t) throws IOException {
        assertTrue(Files.exists(cache), "cache file " + cache + " exists");
        assertArrayEquals(Files.readAllBytes(t.path), Files.readAllBytes(cache), "the cache file holds the served track");
    }

    @Test
    void nonAsciiCachePathReceivesTheWholeTrack() throws IOException {
        Track t = Media.mp3Stereo();
        // Two- and three-byte UTF-8 characters: more bytes than characters.
        Path cache = freshCachePath("缓存 ü", "曲目-ü.mp3");
        String url = server.url(t.path.getFileName().toString());
        NativeDecoder d = new NativeDecoder();
        DownloadRecorder rec = new DownloadRecorder();
        d.setListener(rec);
        assertEquals(1, d.initAudioPlayer());

        long mark = log.mark();
        d.setAutoDownloadCachePath(cache.toString());
        log.assertLogged(mark, "I/NativeDecoder: auto download cache path is " + cache);
        assertTrue(cache.toString().getBytes(StandardCharsets.UTF_8).length > cache.toString().length());

        playOnline(d, t, url, 1);
        assertEquals(url, rec.url, "onAutoDownloadComplete gets the URL that was opened");
        assertNotEquals(Thread.currentThread(), rec.thread, "the notice comes from the download thread");
        assertSaved(cache, t);
    }

    /**
     * A URL with a character outside the Basic Multilingual Plane comes back
     * in the notice as it was opened: whole, query included, not as JNI's
     * modified UTF-8 would make it.
     */
    @Test
    void emojiInTheUrlReachesTheNoticeAsOpened() throws IOException {
        Track served = Media.vorbis();
        String name = "tr\uD83C\uDFB5ck.ogg";
        Path file = Media.workDir().resolve(name);
        Files.copy(served.path, file, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
        Track t = Media.alias(served, file);
        Path cache = freshCachePath("cache-emoji", "track.ogg");
        String url = server.url(name) + "?id=em";
        assertEquals(name.length() - 1, name.codePointCount(0, name.length()), "one character of two UTF-16 units");

        NativeDecoder d = new NativeDecoder();
        DownloadRecorder rec = new DownloadRecorder();
        d.setListener(rec);
        assertEquals(1, d.initAudioPlayer());
        d.setAutoDownloadCachePath(cache.toString());
        playOnline(d, t, url, 1);
        assertEquals(url, rec.url, "onAutoDownloadComplete gets the URL that was opened");
        assertSaved(cache, t);
    }

    @Test
    void withoutAutoDownloadNothingIsSaved() throws IOException {
        Track t = Media.mp3Mono();
        Path cache = freshCachePath("cache-off", "track.mp3");
        NativeDecoder d = new NativeDecoder();
        DownloadRecorder rec = new DownloadRecorder();
        d.setListener(rec);
        assertEquals(1, d.initAudioPlayer());
        d.setAutoDownloadCachePath(cache.toString());
        playOnline(d, t, server.url(t.path.getFileName().toString()), 0);
        assertNull(rec.url, "no auto-download notice without auto download");
        assertFalse(Files.exists(cache), "nothing written to the cache path");
    }

    @Test
    void throwingDownloadListenerIsClearedAndTheEndIsRecorded() throws IOException {
        Track t = Media.mp3Mono();
        Path cache = freshCachePath("cache-throw", "track.mp3");
        NativeDecoder d = new NativeDecoder();
        d.setListener(new NativeDecoder.Listener() {
            @Override
            public void onAutoDownloadComplete(String url) {
                throw new IllegalArgumentException("download listener fails on purpose");
            }
        });
        assertEquals(1, d.initAudioPlayer());
        d.setAutoDownloadCachePath(cache.toString());
        long mark = log.mark();
        playOnline(d, t, server.url(t.path.getFileName().toString()), 1);
        String warn = log.await(mark, "warning about the cleared exception",
                l -> l.startsWith("W/NativeDecoder: ") && l.contains("onAutoDownloadComplete")
                        && l.contains("download listener fails on purpose"));
        assertNotNull(warn);
        assertSaved(cache, t);
    }

    @Test
    void overlongCachePathIsRefusedAndTheEarlierOneKept() throws IOException {
        Track t = Media.flacStereo48k();
        Path good = freshCachePath("cache-kept", "track.flac");
        // 2101 characters but 4201 bytes: over the limit only when counted in bytes.
        String overlong = "/" + "é".repeat(2100);
        NativeDecoder d = new NativeDecoder();
        assertEquals(1, d.initAudioPlayer());
        d.setAutoDownloadCachePath(good.toString());

        long mark = log.mark();
        d.setAutoDownloadCachePath(overlong);
        log.await(mark, "warning about the refused path", l -> l.startsWith("W/NativeDecoder: "));

        playOnline(d, t, server.url(t.path.getFileName().toString()), 1);
        assertSaved(good, t);
    }
}
