package fm.lurok.tonedeck.testing;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;

/**
 * An HTTP server of the old school on 127.0.0.1: its responses carry neither
 * Content-Length nor chunking, and the body ends where it closes the
 * connection, as HTTP/1.0 servers and many stream servers do. Every request,
 * whatever it asks for, gets the whole body. Written on a raw socket, since
 * no HTTP library lets a response go out that way.
 */
public final class CloseDelimitedServer implements AutoCloseable {

    private final ServerSocket socket;
    private final byte[] body;
    private final Thread acceptor;
    private volatile long lastCloseNanos;

    public CloseDelimitedServer(byte[] body) throws IOException {
        this.body = body;
        socket = new ServerSocket(0, 8, InetAddress.getLoopbackAddress());
        acceptor = new Thread(this::acceptLoop, "close-delimited-server");
        acceptor.setDaemon(true);
        acceptor.start();
    }

    public String url(String name) {
        return "http://127.0.0.1:" + socket.getLocalPort() + "/" + name;
    }

    /** System.nanoTime() when the last response's connection was closed, 0 before. */
    public long lastCloseNanos() {
        return lastCloseNanos;
    }

    private void acceptLoop() {
        while (!socket.isClosed()) {
            try (Socket s = socket.accept()) {
                readRequestHead(s.getInputStream());
                OutputStream out = s.getOutputStream();
                out.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
                        .getBytes(StandardCharsets.US_ASCII));
                out.write(body);
                out.flush();
                s.shutdownOutput();
                lastCloseNanos = System.nanoTime();
            } catch (IOException e) {
                // The client went away, or the server was closed.
            }
        }
    }

    private static void readRequestHead(InputStream in) throws IOException {
        int matched = 0;
        final byte[] end = {'\r', '\n', '\r', '\n'};
        for (int b; matched < end.length && (b = in.read()) >= 0; ) {
            matched = b == end[matched] ? matched + 1 : (b == '\r' ? 1 : 0);
        }
    }

    @Override
    public void close() {
        try {
            socket.close();
        } catch (IOException e) {
            // Closing is all that is left to do.
        }
    }
}
