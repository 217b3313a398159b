package fm.lurok.tonedeck.testing;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.function.Predicate;
import java.util.stream.Collectors;

/**
 * The library's log as the test JVM's environment routes it: TONEDECK_LOG=debug
 * and TONEDECK_LOG_FILE=FILE make every line land in FILE, logcat style
 * ("W/NativeDecoder: text"). A test takes a {@link #mark()} before it acts and
 * looks at the lines written since.
 */
public final class NativeLog {

    private final Path file;

    private NativeLog(Path file) {
        this.file = file;
    }

    /** The log of this JVM, emptied. */
    public static NativeLog open() {
        String name = System.getenv("TONEDECK_LOG_FILE");
        if (name == null || name.isEmpty()) throw new IllegalStateException("TONEDECK_LOG_FILE is not set for the test JVM");
        if (!"debug".equals(System.getenv("TONEDECK_LOG"))) throw new IllegalStateException("TONEDECK_LOG=debug is not set");
        Path p = Paths.get(name);
        try {
            Files.createDirectories(p.toAbsolutePath().getParent());
            // The library appends, so emptying it under an open handle is safe.
            Files.write(p, new byte[0]);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return new NativeLog(p);
    }

    public long mark() {
        try {
            return Files.size(file);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    public List<String> since(long mark) {
        try (RandomAccessFile f = new RandomAccessFile(file.toFile(), "r")) {
            long end = f.length();
            if (end <= mark) return List.of();
            byte[] b = new byte[(int) (end - mark)];
            f.seek(mark);
            f.readFully(b);
            String text = new String(b, StandardCharsets.UTF_8);
            // A line still being written has no newline yet.
            int last = text.lastIndexOf('\n');
            return last < 0 ? List.of() : Arrays.asList(text.substring(0, last).split("\n"));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Asserts that {@code line} (exact, with its "X/Tag: " prefix) was logged since the mark. */
    public void assertLogged(long mark, String line) {
        List<String> lines = since(mark);
        assertTrue(lines.contains(line), () -> "expected log line \"" + line + "\", got:\n" + dump(lines));
    }

    public void assertNotLogged(long mark, String line) {
        List<String> lines = since(mark);
        assertTrue(!lines.contains(line), () -> "unexpected log line \"" + line + "\" in:\n" + dump(lines));
    }

    /** Waits (up to 10 s) for a line since the mark that matches; for lines of the library's own threads. */
    public String await(long mark, String what, Predicate<String> match) {
        long deadline = System.nanoTime() + 10_000_000_000L;
        while (true) {
            List<String> lines = since(mark);
            for (String l : lines) {
                if (match.test(l)) return l;
            }
            if (System.nanoTime() > deadline) {
                fail("no log line " + what + " within 10 s; got:\n" + dump(lines));
            }
            try {
                Thread.sleep(10);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                fail("interrupted");
            }
        }
    }

    private static String dump(List<String> lines) {
        return lines.stream().map(l -> "  " + l).collect(Collectors.joining("\n"));
    }
}
