package fm.lurok.ffmpegdecoder;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import fm.lurok.tonedeck.testing.HttpFileServer;
import fm.lurok.tonedeck.testing.Media;
import fm.lurok.tonedeck.testing.Media.Track;
import fm.lurok.tonedeck.testing.Pcm;

import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Queue;
import java.util.Random;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * The player driven from several Java threads at once, as an app drives it
 * from its UI thread and its player thread. Every method is safe from any
 * thread; init, open and close run one at a time, each as it would on one
 * thread. The runs are bounded in time and in rounds; a crash ends the JVM
 * and a hang the test's time limit.
 */
class ThreadsTest extends PlayerTestBase {

    private static final long RUN_NANOS = 5_000_000_000L;
    private static final int MAX_ROUNDS = 400;

    // In a process of its own: the closes here leave many responses early.
    private static HttpFileServer.Child server;

    @BeforeAll
    static void start() throws IOException {
        server = new HttpFileServer.Child(Media.workDir());
    }

    @AfterAll
    static void stop() {
        if (server != null) server.close();
    }

    /** A track as an app names it: a local path, or a URL of the test server. */
    private record Input(Track track, String name) {
        static Input local(Track t) {
            return new Input(t, t.path.toString());
        }

        static Input served(Track t) {
            return new Input(t, server.url(t.path.getFileName().toString()));
        }

        @Override
        public String toString() {
            return name;
        }
    }

    private static List<Input> inputs() {
        return List.of(Input.local(Media.mp3Stereo()), Input.local(Media.flacStereo48k()), Input.served(Media.vorbis()));
    }

    /** What the threads found wrong; each thread adds and goes on. */
    private static final class Findings {
        final Queue<String> wrong = new ConcurrentLinkedQueue<>();

        void expect(boolean ok, String what) {
            if (!ok && wrong.size() < 20) wrong.add(Thread.currentThread().getName() + ": " + what);
        }

        void assertNone() {
            assertTrue(wrong.isEmpty(), "the threads found:\n  " + String.join("\n  ", wrong));
        }
    }

    /** Runs the loops on threads of their own until each ends or the time is up, and joins them. */
    private static void runThreads(Findings findings, List<String> names, List<Runnable> loops) throws InterruptedException {
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < loops.size(); i++) {
            Runnable loop = loops.get(i);
            Thread t = new Thread(() -> {
                try {
                    loop.run();
                } catch (Throwable e) {
                    findings.expect(false, "threw " + e);
                }
            }, names.get(i));
            threads.add(t);
        }
        threads.forEach(Thread::start);
        for (Thread t : threads) {
            t.join(RUN_NANOS / 1_000_000 + 30_000);
            if (t.isAlive()) fail(t.getName() + " is stuck at " + Arrays.toString(t.getStackTrace()));
        }
    }

    private static boolean timeLeft(long deadline) {
        return System.nanoTime() < deadline;
    }

    /** The results an open of a good track may give with other threads about: opened, or refused or stopped (-1). */
    private static void checkOpen(Findings f, int result, Input in) {
        f.expect(result == 0 || result == -1, "openInput(" + in + ") gave " + result);
    }

    /**
     * Every getter reads a value of some state the player was in: not
     * initialised (-1), nothing open (-1, or 0 for a value that a close has
     * just cleared), or one of the tracks.
     */
    private static void checkGetters(Findings f, NativeDecoder d, List<Input> inputs) {
        int rate = d.getSamplerate();
        int channels = d.getChannel();
        long duration = d.getDuration();
        int percent = d.getCachePercent();
        int over = d.isDownloadOver();
        double position = d.getCurrentPosition();
        boolean rateOk = rate == -1 || rate == 0, channelsOk = channels == -1 || channels == 0, durationOk = duration == -1 || duration == 0;
        double longestS = 0;
        for (Input in : inputs) {
            rateOk |= rate == in.track.sampleRate();
            channelsOk |= channels == in.track.channels();
            durationOk |= Math.abs(duration - in.track.durationUs()) <= 1;
            longestS = Math.max(longestS, in.track.durationUs() / 1e6);
        }
        f.expect(rateOk, "getSamplerate " + rate);
        f.expect(channelsOk, "getChannel " + channels);
        f.expect(durationOk, "getDuration " + duration);
        f.expect(percent >= -1 && percent <= 100, "getCachePercent " + percent);
        f.expect(over >= -1 && over <= 1, "isDownloadOver " + over);
        f.expect(position == -1.0 || (position >= 0 && position <= longestS + 1), "getCurrentPosition " + position);
    }

    /** A pull's result and array: no error but the guard's, never more than the array, zeros past what was written. */
    private static int checkedPull(Findings f, NativeDecoder d, byte[] buf, int size) {
        Arrays.fill(buf, Pcm.FILLER);
        int n = d.getAudioBuf(buf, size);
        f.expect(n >= -1 && n <= Math.min(size, buf.length), "getAudioBuf(" + size + ") of a " + buf.length + "-byte array gave " + n);
        if (n == -1) {
            // Refused by the guard: the array is as it was.
            for (byte b : buf) {
                if (b != Pcm.FILLER) {
                    f.expect(false, "a refused pull wrote into the array");
                    break;
                }
            }
            return n;
        }
        for (int i = Math.max(n, 0); i < buf.length; i++) {
            // Zero up to the request, untouched past it.
            byte expected = i < size ? 0 : Pcm.FILLER;
            if (buf[i] != expected) {
                f.expect(false, "byte " + i + " past a result of " + n + " (request " + size + ") is " + buf[i]);
                break;
            }
        }
        return n;
    }

    /** Afterwards each track plays whole on one thread, as if nothing had happened. */
    private static void eachTrackPlaysWhole(List<Input> inputs) {
        NativeDecoder d = new NativeDecoder();
        for (Input in : inputs) {
            assertEquals(1, d.initAudioPlayer(), "initAudioPlayer after the threads");
            assertEquals(0, d.openInput(in.name, 0), "openInput " + in + " after the threads");
            Pcm.assertSamePcm(in.track.referencePcm(), Pcm.pullToEnd(d).pcm, in.track.channels(), in + " after the threads");
            d.closeAudioPlayer();
        }
    }

    @Test
    void twoThreadsChangeTracksWhileTwoOthersPullAndSeek() throws InterruptedException {
        List<Input> inputs = inputs();
        for (Input in : inputs) in.track.referencePcm();
        NativeDecoder d = new NativeDecoder();
        Findings f = new Findings();
        AtomicInteger opened = new AtomicInteger();
        AtomicInteger pulledBytes = new AtomicInteger();
        long deadline = System.nanoTime() + RUN_NANOS;
        Runnable changer = () -> {
            Random r = new Random(Thread.currentThread().getName().hashCode());
            for (int round = 0; round < MAX_ROUNDS && timeLeft(deadline); round++) {
                d.closeAudioPlayer();
                f.expect(d.initAudioPlayer() == 1, "initAudioPlayer");
                Input in = inputs.get(r.nextInt(inputs.size()));
                int result = d.openInput(in.name, r.nextInt(2));
                checkOpen(f, result, in);
                if (result == 0) opened.incrementAndGet();
                Pcm.sleepMs(r.nextInt(15));
            }
        };
        Runnable puller = () -> {
            byte[] buf = new byte[16384];
            Random r = new Random(2);
            while (timeLeft(deadline)) {
                int n = checkedPull(f, d, buf, 1 + r.nextInt(buf.length));
                if (n > 0) pulledBytes.addAndGet(n);
                if (n <= 0) Pcm.sleepMs(1);
            }
        };
        Runnable seeker = () -> {
            Random r = new Random(3);
            while (timeLeft(deadline)) {
                if (r.nextBoolean()) {
                    d.seekToMicros(r.nextInt(3_000_000) - 500_000);
                } else {
                    d.seekTo(r.nextInt(3_000_000));
                }
                checkGetters(f, d, inputs);
                Pcm.sleepMs(r.nextInt(3));
            }
        };
        runThreads(f, List.of("changer-1", "changer-2", "puller", "seeker"), List.of(changer, changer, puller, seeker));
        f.assertNone();
        assertTrue(opened.get() > 10, "only " + opened.get() + " opens succeeded");
        assertTrue(pulledBytes.get() > 0, "no PCM came while the tracks changed");
        eachTrackPlaysWhole(inputs);
    }

    /**
     * One thread plays tracks as a player thread does (init, open, pull,
     * close) while another calls initAudioPlayer every millisecond. An init
     * closes what is open, as on one thread: the player thread's open is
     * then stopped (-1) or its pulls find nothing more (0); what it did get
     * is always its own track from the start, sample for sample.
     */
    @Test
    void initEveryMillisecondFromAnotherThread() throws InterruptedException {
        List<Input> inputs = inputs();
        for (Input in : inputs) in.track.referencePcm();
        Findings f = new Findings();
        AtomicBoolean done = new AtomicBoolean();
        AtomicInteger opened = new AtomicInteger();
        AtomicInteger inits = new AtomicInteger();
        long deadline = System.nanoTime() + RUN_NANOS;
        Runnable player = () -> {
            NativeDecoder d = new NativeDecoder();
            byte[] buf = new byte[8192];
            try {
                for (int round = 0; round < MAX_ROUNDS && timeLeft(deadline); round++) {
                    Input in = inputs.get(round % inputs.size());
                    f.expect(d.initAudioPlayer() == 1, "initAudioPlayer");
                    int result = d.openInput(in.name, 0);
                    checkOpen(f, result, in);
                    if (result != 0) continue;
                    opened.incrementAndGet();
                    byte[] want = in.track.referencePcm();
                    int at = 0;
                    for (int pulls = 0; pulls < 40; pulls++) {
                        int n = checkedPull(f, d, buf, buf.length);
                        if (n == 0 && d.isDownloadOver() == 0) {
                            Pcm.sleepMs(1);
                            continue;
                        }
                        if (n <= 0) break;
                        boolean same = at + n <= want.length && Arrays.equals(buf, 0, n, want, at, at + n);
                        f.expect(same, in + ": " + n + " bytes at " + at + " are not the track's own");
                        if (!same) break;
                        at += n;
                    }
                    d.closeAudioPlayer();
                }
            } finally {
                done.set(true);
            }
        };
        Runnable initialiser = () -> {
            NativeDecoder d = new NativeDecoder();
            while (!done.get()) {
                f.expect(d.initAudioPlayer() == 1, "initAudioPlayer every millisecond");
                inits.incrementAndGet();
                Pcm.sleepMs(1);
            }
        };
        runThreads(f, List.of("player", "initialiser"), List.of(player, initialiser));
        f.assertNone();
        assertTrue(opened.get() > 10, "only " + opened.get() + " opens succeeded");
        assertTrue(inits.get() > 100, "only " + inits.get() + " inits on the other thread");
        eachTrackPlaysWhole(inputs);
    }
}
