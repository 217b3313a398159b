package fm.lurok.tonedeck.testing;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A real HTTP server on 127.0.0.1 that serves files of one directory, with
 * byte ranges as FFmpeg's HTTP client asks for them. It records the
 * User-Agent of every request.
 */
public final class HttpFileServer implements AutoCloseable {

    private static final Pattern RANGE = Pattern.compile("bytes=(\\d+)-(\\d*)");

    private final HttpServer server;
    private final Path root;
    private final List<String> userAgents = new CopyOnWriteArrayList<>();
    private final List<Long> rangeStarts = new CopyOnWriteArrayList<>();
    private final java.util.concurrent.atomic.AtomicInteger responses = new java.util.concurrent.atomic.AtomicInteger();
    private volatile int stallAfterBytes = -1;
    private volatile long stallMs;

    public HttpFileServer(Path root) throws IOException {
        this.root = root;
        server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 16);
        server.createContext("/", this::serve);
        server.setExecutor(Executors.newCachedThreadPool(r -> {
            Thread t = new Thread(r, "http-file-server");
            t.setDaemon(true);
            return t;
        }));
        server.start();
    }

    /** http://127.0.0.1:PORT/NAME */
    public String url(String name) {
        return "http://127.0.0.1:" + server.getAddress().getPort() + "/" + name;
    }

    public int port() {
        return server.getAddress().getPort();
    }

    /**
     * Serves the directory named by the first argument from a process of its
     * own (see {@link Child}): prints "port N" once it listens, and stops when
     * its standard input closes.
     */
    public static void main(String[] args) throws IOException {
        try (HttpFileServer s = new HttpFileServer(Paths.get(args[0]))) {
            System.out.println("port " + s.port());
            System.out.flush();
            while (System.in.read() >= 0) {
                // Only the end of the input matters.
            }
        }
    }

    /**
     * The server in a child JVM. A write into a connection that the client
     * has left raises SIGPIPE in the writing process, and the library under
     * test takes a SIGPIPE in its own process for a native crash; a test
     * that leaves many responses early serves from here.
     */
    public static final class Child implements AutoCloseable {
        private final Process process;
        private final int port;

        public Child(Path root) throws IOException {
            String java = Paths.get(System.getProperty("java.home"), "bin", "java").toString();
            String classPath;
            try {
                classPath = Paths.get(HttpFileServer.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                        .toString();
            } catch (URISyntaxException e) {
                throw new IOException("no class path for the server", e);
            }
            process = new ProcessBuilder(java, "-cp", classPath, HttpFileServer.class.getName(), root.toString())
                    .redirectError(ProcessBuilder.Redirect.INHERIT)
                    .start();
            BufferedReader out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
            String line = out.readLine();
            if (line == null || !line.startsWith("port ")) {
                process.destroyForcibly();
                throw new IOException("the server process did not start: " + line);
            }
            port = Integer.parseInt(line.substring(5).trim());
        }

        /** http://127.0.0.1:PORT/NAME */
        public String url(String name) {
            return "http://127.0.0.1:" + port + "/" + name;
        }

        @Override
        public void close() {
            try {
                process.getOutputStream().close();
                if (!process.waitFor(5, TimeUnit.SECONDS)) process.destroyForcibly();
            } catch (IOException e) {
                process.destroyForcibly();
            } catch (InterruptedException e) {
                process.destroyForcibly();
                Thread.currentThread().interrupt();
            }
        }
    }

    public List<String> userAgents() {
        return Collections.unmodifiableList(userAgents);
    }

    /** The first byte each request asked for (0 for a request without a range), in order. */
    public List<Long> rangeStarts() {
        return Collections.unmodifiableList(rangeStarts);
    }

    /**
     * The server's first response pauses {@code ms} after its first
     * {@code bytes}, as a server whose connection stalls after the open;
     * the responses after it are answered at once.
     */
    public void stallFirstResponse(int bytes, long ms) {
        stallMs = ms;
        stallAfterBytes = bytes;
    }

    private void serve(HttpExchange x) throws IOException {
        try (x) {
            String ua = x.getRequestHeaders().getFirst("User-Agent");
            userAgents.add(ua == null ? "" : ua);
            Path file = root.resolve(x.getRequestURI().getPath().substring(1)).normalize();
            if (!file.startsWith(root) || !Files.isRegularFile(file)) {
                x.sendResponseHeaders(404, -1);
                return;
            }
            byte[] body = Files.readAllBytes(file);
            int from = 0;
            int to = body.length - 1;
            String range = x.getRequestHeaders().getFirst("Range");
            boolean partial = false;
            if (range != null) {
                Matcher m = RANGE.matcher(range.trim());
                if (m.matches()) {
                    from = Integer.parseInt(m.group(1));
                    if (!m.group(2).isEmpty()) to = Math.min(to, Integer.parseInt(m.group(2)));
                    partial = true;
                }
            }
            x.getResponseHeaders().set("Accept-Ranges", "bytes");
            x.getResponseHeaders().set("Content-Type", "application/octet-stream");
            if (partial && from >= body.length) {
                x.getResponseHeaders().set("Content-Range", "bytes */" + body.length);
                x.sendResponseHeaders(416, -1);
                return;
            }
            int length = to - from + 1;
            if (partial) x.getResponseHeaders().set("Content-Range", "bytes " + from + "-" + to + "/" + body.length);
            x.sendResponseHeaders(partial ? 206 : 200, length == 0 ? -1 : length);
            rangeStarts.add((long) from);
            boolean stalls = stallAfterBytes >= 0 && responses.getAndIncrement() == 0;
            try (OutputStream out = x.getResponseBody()) {
                if (stalls && stallAfterBytes < length) {
                    out.write(body, from, stallAfterBytes);
                    out.flush();
                    try {
                        Thread.sleep(stallMs);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                        return;
                    }
                    out.write(body, from + stallAfterBytes, length - stallAfterBytes);
                    return;
                }
                out.write(body, from, length);
            } catch (IOException e) {
                // The client closed the connection early, as FFmpeg does after a seek.
            }
        }
    }

    @Override
    public void close() {
        server.stop(0);
        ((java.util.concurrent.ExecutorService) server.getExecutor()).shutdownNow();
    }
}
