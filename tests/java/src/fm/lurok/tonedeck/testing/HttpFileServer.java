package fm.lurok.tonedeck.testing;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;

import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.Executors;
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

    public List<String> userAgents() {
        return Collections.unmodifiableList(userAgents);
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
            try (OutputStream out = x.getResponseBody()) {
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
