package fm.lurok.tonedeck.cli;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

/**
 * A 16-bit PCM WAV file written as the samples come. The header goes out first
 * with empty sizes and is patched on {@link #close()}, so a file whose writer
 * was cut off still opens, as an empty track.
 */
final class WavWriter implements AutoCloseable {

    static final int HEADER_BYTES = 44;
    private static final int BITS_PER_SAMPLE = 16;
    // The RIFF size fields are 32-bit: a longer stream is cut at the last whole
    // sample frame that fits.
    private static final long MAX_DATA_BYTES = 0xFFFFFFFFL - (HEADER_BYTES - 8);

    private final FileChannel channel;
    private final int blockAlignBytes;
    private final long maxDataBytes;
    private long dataBytes;
    private boolean closed;

    WavWriter(Path path, int sampleRate, int channels) throws IOException {
        if (sampleRate <= 0 || channels <= 0 || channels > 0xFFFF) {
            throw new IllegalArgumentException("bad stream: " + sampleRate + " Hz, " + channels + " channels");
        }
        blockAlignBytes = channels * BITS_PER_SAMPLE / 8;
        maxDataBytes = MAX_DATA_BYTES - MAX_DATA_BYTES % blockAlignBytes;
        channel = FileChannel.open(path, StandardOpenOption.CREATE, StandardOpenOption.WRITE,
                StandardOpenOption.TRUNCATE_EXISTING);
        writeFully(header(sampleRate, channels, 0), 0);
    }

    static ByteBuffer header(int sampleRate, int channels, long dataBytes) {
        int blockAlign = channels * BITS_PER_SAMPLE / 8;
        ByteBuffer b = ByteBuffer.allocate(HEADER_BYTES).order(ByteOrder.LITTLE_ENDIAN);
        b.put(ascii("RIFF")).putInt((int) (dataBytes + HEADER_BYTES - 8)).put(ascii("WAVE"));
        b.put(ascii("fmt ")).putInt(16)
                .putShort((short) 1)                       // PCM
                .putShort((short) channels)
                .putInt(sampleRate)
                .putInt(sampleRate * blockAlign)           // byte rate
                .putShort((short) blockAlign)
                .putShort((short) BITS_PER_SAMPLE);
        b.put(ascii("data")).putInt((int) dataBytes);
        b.flip();
        return b;
    }

    void write(byte[] pcm, int length) throws IOException {
        long room = maxDataBytes - dataBytes;
        int n = (int) Math.min(length, room);
        if (n <= 0) return;
        writeFully(ByteBuffer.wrap(pcm, 0, n), HEADER_BYTES + dataBytes);
        dataBytes += n;
    }

    long dataBytes() {
        return dataBytes;
    }

    @Override
    public void close() throws IOException {
        if (closed) return;
        closed = true;
        try {
            // A stray odd byte would shift every later sample of a reader.
            long whole = dataBytes - dataBytes % blockAlignBytes;
            channel.truncate(HEADER_BYTES + whole);
            ByteBuffer sizes = ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN);
            sizes.putInt(0, (int) (whole + HEADER_BYTES - 8));
            writeFully(sizes, 4);
            sizes.clear();
            sizes.putInt(0, (int) whole);
            writeFully(sizes, 40);
            dataBytes = whole;
        } finally {
            channel.close();
        }
    }

    private void writeFully(ByteBuffer b, long position) throws IOException {
        while (b.hasRemaining()) {
            position += channel.write(b, position);
        }
    }

    private static byte[] ascii(String s) {
        return s.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
    }
}
