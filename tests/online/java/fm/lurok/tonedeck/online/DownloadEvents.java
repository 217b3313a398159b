package fm.lurok.tonedeck.online;

import fm.lurok.ffmpegdecoder.NativeDecoder;

/**
 * The listener of the online tests: the download notice goes straight to the
 * C++ test that embeds this VM, which registers the native method and records
 * every call with the thread it came on.
 */
public final class DownloadEvents implements NativeDecoder.Listener {
    @Override
    public native void onAutoDownloadComplete(String url);

    @Override
    public native void onStreamTitle(String title);
}
