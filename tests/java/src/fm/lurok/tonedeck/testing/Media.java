package fm.lurok.tonedeck.testing;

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
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * The test media, generated with the ffmpeg command into the test's work
 * directory (system property {@code tonedeck.test.dir}), and the ffmpeg
 * command's own decode of a file as the reference PCM.
 */
public final class Media {

    private Media() {}

    /** A generated file: its path and the reference decode, made once per JVM. */
    public static final class Track {
        public final String name;
        public final Path path;
        private byte[] reference;
        private Map<String, String> probe;

        Track(String name, Path path) {
            this.name = name;
            this.path = path;
        }

        /** What `ffmpeg -i F -f s16le -acodec pcm_s16le -` writes. */
        public synchronized byte[] referencePcm() {
            if (reference == null) reference = Media.referencePcm(path);
            return reference;
        }

        public synchronized Map<String, String> probe() {
            if (probe == null) probe = Media.probe(path);
            return probe;
        }

        public int sampleRate() {
            return Integer.parseInt(probe().get("sample_rate"));
        }

        public int channels() {
            return Integer.parseInt(probe().get("channels"));
        }

        /** The container's duration as ffprobe reports it, in microseconds. */
        public long durationUs() {
            return Math.round(Double.parseDouble(probe().get("duration")) * 1e6);
        }

        /** The length of the reference decode, in microseconds. */
        public long audioLengthUs() {
            long samples = referencePcm().length / (2L * channels());
            return Math.round(samples * 1e6 / sampleRate());
        }

        @Override
        public String toString() {
            return name;
        }
    }

    private static final String BITEXACT = "-fflags +bitexact -flags:a +bitexact -map_metadata -1";
    // Two tones, one per channel, so a swap or a downmix shows.
    private static final String STEREO = "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=%d:d=%s";
    private static final String MONO = "aevalsrc=0.5*sin(2*PI*523*t):s=%d:d=%s";
    // A pitch sweep never repeats, so a slice of it can be located.
    private static final String SWEEP = "aevalsrc=0.5*sin(2*PI*(200*t+60*t*t))|0.4*sin(2*PI*(1200*t-60*t*t)):s=%d:d=%s";

    private static final Map<String, Track> made = new HashMap<>();

    public static Path workDir() {
        String dir = System.getProperty("tonedeck.test.dir");
        if (dir == null) throw new IllegalStateException("system property tonedeck.test.dir is not set");
        Path p = Paths.get(dir);
        try {
            Files.createDirectories(p);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return p;
    }

    public static Track mp3Stereo() {
        return make("stereo44k.mp3", "-f lavfi -i " + String.format(STEREO, 44100, "2") + " " + BITEXACT
                + " -c:a libmp3lame -b:a 128k -ac 2 -f mp3");
    }

    public static Track mp3Mono() {
        return make("mono22k.mp3", "-f lavfi -i " + String.format(MONO, 22050, "1.5") + " " + BITEXACT
                + " -c:a libmp3lame -b:a 64k -ac 1 -f mp3");
    }

    public static Track flacStereo48k() {
        return make("stereo48k.flac", "-f lavfi -i " + String.format(STEREO, 48000, "1.5") + " " + BITEXACT
                + " -c:a flac -sample_fmt s16 -f flac");
    }

    public static Track wavMono8k() {
        return make("mono8k.wav", "-f lavfi -i " + String.format(MONO, 8000, "1") + " " + BITEXACT
                + " -c:a pcm_s16le -f wav");
    }

    /** Three seconds of sweep, for seeks whose landing place must be found in the reference. */
    public static Track flacSweep() {
        return make("sweep.flac", "-f lavfi -i " + String.format(SWEEP, 44100, "3") + " " + BITEXACT
                + " -c:a flac -sample_fmt s16 -f flac");
    }

    public static Track mp3Sweep() {
        return make("sweep.mp3", "-f lavfi -i " + String.format(SWEEP, 44100, "3") + " " + BITEXACT
                + " -c:a libmp3lame -b:a 128k -ac 2 -f mp3");
    }

    public static Track vorbis() {
        return make("stereo44k.ogg", "-f lavfi -i " + String.format(SWEEP, 44100, "2") + " " + BITEXACT
                + " -c:a libvorbis -q:a 4 -f ogg");
    }

    /** Raw ADTS AAC: no container, so without the file's size its duration is unknown. */
    public static Track aacAdts() {
        return make("stereo44k.aac", "-f lavfi -i " + String.format(STEREO, 44100, "2") + " " + BITEXACT
                + " -c:a aac -b:a 128k -f adts");
    }

    /** An MP3 whose ID3 tag carries a cover picture of about half a megabyte of noise. */
    public static Track mp3WithCover() {
        return make("cover44k.mp3", "-f lavfi -i " + String.format(STEREO, 44100, "2")
                + " -f lavfi -i nullsrc=s=400x400:d=1,geq=lum=random(1)*255:cb=128:cr=128"
                + " -map 0:a -map 1:v -frames:v 1 -c:v png -disposition:v attached_pic " + BITEXACT
                + " -c:a libmp3lame -b:a 128k -ac 2 -id3v2_version 3 -f mp3");
    }

    /**
     * The stereo MP3 followed by an APEv2 tag that holds a noise picture of
     * about 3 MB, and an ID3v1 tag. Its reference is the decode of the MP3
     * without them: the ffmpeg command plays the tag's bytes as damaged
     * frames, and behind so large a tag keeps the encoder's padding.
     */
    public static synchronized Track mp3WithTagsAfter() {
        Track audio = mp3Stereo();
        // A hash of the pixel's place rather than geq's random(), whose
        // state each of its threads keeps apart: the same picture on any
        // number of cores.
        String hash = "mod(abs(sin(X*%s+Y*%s))*43758.5453,1)*255";
        Track picture = make("noise.png", "-f lavfi -i nullsrc=s=1000x1000:d=1,format=rgb24,geq="
                + "r='" + String.format(hash, "12.9898", "78.233") + "':g='" + String.format(hash, "39.3468", "11.135")
                + "':b='" + String.format(hash, "73.156", "52.235") + "' -flags:v +bitexact -frames:v 1 -c:v png -f image2");
        Path out = workDir().resolve("tags-after44k.mp3");
        try {
            byte[] cover = Files.readAllBytes(picture.path);
            ByteArrayOutputStream tagged = new ByteArrayOutputStream();
            tagged.write(Files.readAllBytes(audio.path));
            // One binary item, the cover: its key, then its file name and
            // the picture as the value.
            byte[] key = "Cover Art (Front)\0".getBytes(StandardCharsets.ISO_8859_1);
            ByteArrayOutputStream value = new ByteArrayOutputStream();
            value.write("cover.png\0".getBytes(StandardCharsets.ISO_8859_1));
            value.write(cover);
            int tagBytes = 8 + key.length + value.size() + 32;  // the item and the footer
            tagged.write(apeHeader(tagBytes, true));
            tagged.write(le32(value.size()));
            tagged.write(le32(2));  // binary
            tagged.write(key);
            value.writeTo(tagged);
            tagged.write(apeHeader(tagBytes, false));
            byte[] id3v1 = new byte[128];
            System.arraycopy("TAGSweep".getBytes(StandardCharsets.ISO_8859_1), 0, id3v1, 0, 8);
            id3v1[127] = (byte) 255;
            tagged.write(id3v1);
            Files.write(out, tagged.toByteArray());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return alias(audio, out);
    }

    private static byte[] le32(int v) {
        return ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(v).array();
    }

    private static byte[] apeHeader(int tagBytes, boolean isHeader) {
        ByteBuffer b = ByteBuffer.allocate(32).order(ByteOrder.LITTLE_ENDIAN);
        b.put("APETAGEX".getBytes(StandardCharsets.US_ASCII)).putInt(2000).putInt(tagBytes).putInt(1);
        b.putInt(0x80000000 | (isHeader ? 0x20000000 : 0)).putLong(0);
        return b.array();
    }

    /**
     * Forty minutes of MP3, past what {@code seekTo(int)} reaches: 8 kHz mono
     * at 8 kbit/s keeps it at 2.4 MB. The pitch wanders, so that every second
     * differs.
     */
    public static Track mp3FortyMinutes() {
        return make("forty-minutes.mp3", "-f lavfi -i "
                + "aevalsrc=0.5*sin(2*PI*(700*t-(400/0.37)*cos(0.37*t)-(150/1.3)*cos(1.3*t))):s=8000:d=2400 "
                + BITEXACT + " -c:a libmp3lame -b:a 8k -ar 8000 -ac 1 -f mp3");
    }

    /** A file with a video stream and no audio. */
    public static Track videoOnly() {
        return make("video_only.mkv", "-f lavfi -i testsrc=size=32x32:rate=5:duration=1 " + BITEXACT
                + " -c:v ffv1 -f matroska");
    }

    /** Another file that must decode to the same audio as {@code original} (a mixed copy, say). */
    public static Track alias(Track original, Path path) {
        Track t = new Track(original.name + " as " + path.getFileName(), path);
        t.reference = original.referencePcm();
        t.probe = original.probe();
        return t;
    }

    private static synchronized Track make(String name, String args) {
        Track t = made.get(name);
        if (t != null) return t;
        Path out = workDir().resolve(name);
        List<String> cmd = new ArrayList<>(List.of(ffmpeg(), "-hide_banner", "-nostdin", "-v", "error", "-y"));
        // Split on blanks: no argument here holds one.
        cmd.addAll(Arrays.asList(args.trim().split("\\s+")));
        cmd.add(out.toString());
        run(cmd, null);
        t = new Track(name, out);
        made.put(name, t);
        return t;
    }

    /** The ffmpeg command's decode of {@code file} to signed 16-bit little-endian PCM. */
    public static byte[] referencePcm(Path file) {
        return run(List.of(ffmpeg(), "-v", "error", "-i", file.toString(), "-f", "s16le", "-acodec", "pcm_s16le", "-"),
                null);
    }

    static Map<String, String> probe(Path file) {
        String out = new String(run(List.of(ffprobe(), "-v", "error", "-select_streams", "a:0",
                "-show_entries", "stream=sample_rate,channels:format=duration",
                "-of", "default=noprint_wrappers=1", file.toString()), null), StandardCharsets.UTF_8);
        Map<String, String> m = new HashMap<>();
        for (String line : out.split("\n")) {
            int eq = line.indexOf('=');
            if (eq > 0) m.put(line.substring(0, eq).trim(), line.substring(eq + 1).trim());
        }
        return m;
    }

    public static String ffmpeg() {
        return System.getProperty("tonedeck.ffmpeg", "ffmpeg");
    }

    static String ffprobe() {
        return System.getProperty("tonedeck.ffprobe", "ffprobe");
    }

    /** Runs a command to its end and gives its standard output; fails the test on a non-zero exit. */
    public static byte[] run(List<String> cmd, Map<String, String> env) {
        ProcessBuilder pb = new ProcessBuilder(cmd);
        if (env != null) pb.environment().putAll(env);
        pb.redirectError(ProcessBuilder.Redirect.INHERIT);
        try {
            Process p = pb.start();
            p.getOutputStream().close();
            byte[] out = readAll(p.getInputStream());
            if (!p.waitFor(60, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                throw new AssertionError("command did not finish: " + cmd);
            }
            if (p.exitValue() != 0) throw new AssertionError("command failed (" + p.exitValue() + "): " + cmd);
            return out;
        } catch (IOException e) {
            throw new UncheckedIOException("cannot run " + cmd, e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new AssertionError("interrupted: " + cmd, e);
        }
    }

    static byte[] readAll(InputStream in) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        in.transferTo(b);
        return b.toByteArray();
    }
}
