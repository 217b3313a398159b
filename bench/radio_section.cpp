// The radio section of the report: a long listening session of two endless
// streams, what it costs in memory and on the disk after the first minute,
// whether every title was told once, and how long the close took.
#include "radio_section.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace radiobench {

namespace {

// The streams are served this many times faster than real time: an hour of
// stream is a minute of wall time.
constexpr double kFactor = 60;
// Ninety seconds at 60 times real time take about a second and a half of wall time, and leave half
// a minute of samples past the first minute. That is too short to fill a window of 300 + 60 s, so
// growth_per_hour_mb gives no figure for such a run.
constexpr double kSmokeStreamS = 90;
// The index leaves the window in slabs of this many packets, and the store
// file's room is given back in whole pages.
constexpr double kSlabPackets = 4096;
constexpr double kPageBytes = 4096;
// The verdict in the table, the limit printed beside it and the number in the section's heading
// all come from this constant, so one edit changes them together.
constexpr double kAnonGrowthLimitMb = 8;
// The heading prints this in seconds with one decimal (500 becomes 0.5), so a limit that is not a
// whole number of tenths of a second would be shown rounded there while the verdict keeps the
// exact value.
constexpr double kCloseLimitMs = 500;

// NaN stands for a figure the child did not print and becomes "n/a". The format must hold exactly
// one conversion for a double; text beyond 63 characters is cut by snprintf.
std::string fmt(const char *f, double v) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

// Takes a comparison already made. A comparison with NaN is false, so a figure that is missing
// shows "n/a" in its own column and counts as missed in the target's.
std::string verdict(bool met) { return met ? "met" : "**missed**"; }

// Whatever is not "mp3" gets the Ogg label, so a kind added to kinds() needs its own case here.
std::string label_of(const std::string &kind) {
    return kind == "mp3" ? "MP3 128 kbit/s, ICY titles" : "Ogg Vorbis, chained (a link per song)";
}

// Looks a figure up by its name without the radio_ prefix. A missing one is NaN, not 0, so that
// sums and quotients made from it stay NaN and cannot pass for a measured zero.
double figure(const RadioStream &s, const char *key) {
    auto it = s.figures.find(key);
    return it == s.figures.end() ? NAN : it->second;
}

// Empty items are left out: "12,,15," gives 12 and 15. The lists of one stream can therefore
// differ in length, which is why their readers take the shortest length first.
std::vector<double> numbers(const std::string &list) {
    std::vector<double> out;
    std::istringstream items(list);
    std::string item;
    while (std::getline(items, item, ','))
        if (!item.empty()) out.push_back(std::strtod(item.c_str(), nullptr));
    return out;
}

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

// The most the store file may hold: the window behind the cursor and ahead
// of it, and the slab of the index that is kept whole until every packet of
// it is behind the window, at the stream's rate, and a page of the punch's
// rounding.
double window_bytes(const RadioStream &s) {
    // For MP3 at 38.28 packets per second a slab is 4096 / 38.28 = 107 s. With 300 s behind, 60 s
    // ahead and 16000 bytes per second the window is 467 × 16000 + 4096 = 7476096 bytes, which the
    // table shows as 7.13 MB.
    const double slab_s = kSlabPackets / figure(s, "packets_per_s");
    return (figure(s, "back_s") + figure(s, "ahead_s") + slab_s) * figure(s, "bytes_per_s") + kPageBytes;
}

// The anonymous memory, most over the samples after the first minute less
// its level then, in MB.
double anon_growth_mb(const RadioStream &s) {
    // Both figures are in kB: a level of 20480 after the first minute and a peak of 22528 give
    // 2.00 MB.
    return (figure(s, "anon_peak_kb") - figure(s, "settled_anon_kb")) / 1024.0;
}

// The anonymous memory's growth per hour of stream over the last half of
// the stream, in MB: what goes on growing once the heap has settled. From
// the first sample with the window full when that comes later (until then
// the index fills as it should); n/a when none does.
double growth_per_hour_mb(const RadioStream &s) {
    // The same seconds as in window_bytes, before they are turned into bytes: the position from
    // which the index should have stopped growing.
    const double full_s = figure(s, "back_s") + figure(s, "ahead_s") + kSlabPackets / figure(s, "packets_per_s");
    const size_t n = std::min(s.row_pos_s.size(), s.row_anon_kb.size());
    if (n < 2) return NAN;
    // For an hour of stream half of it, 1800 s, is later than a window of 467 s and wins; for a
    // ten-minute stream the 467 s win over 300 s.
    const double from_s = std::max(full_s, s.row_pos_s[n - 1] / 2);
    // The last sample is the far end of the span and is left out as a start, so a start is
    // compared with a later sample and not with itself.
    for (size_t i = 0; i + 1 < n; i++) {
        if (s.row_pos_s[i] < from_s) continue;
        const double hours = (s.row_pos_s[n - 1] - s.row_pos_s[i]) / 3600;
        // From the first sample past the start to the last one: 1024 kB more over 1800 s is 1 MB
        // in half an hour, hence 2 MB per hour. Two samples at the same position would divide by
        // zero and give NaN instead.
        return hours > 0 ? (s.row_anon_kb[n - 1] - s.row_anon_kb[i]) / 1024.0 / hours : NAN;
    }
    return NAN;
}

// The count told must lie between what had to be told and what was sent, with each of them in
// order and none twice. With 20 sent, 18 due and 19 told, 19 in order and 0 twice meet the target.
// A negative or missing count of titles due fails at the first test.
bool titles_met(const RadioStream &s) {
    const double told = figure(s, "titles_told"), must = figure(s, "titles_must");
    return must >= 0 && told >= must && told <= figure(s, "titles_sent") && figure(s, "titles_in_order") == told &&
           figure(s, "titles_twice") == 0;
}

// One row for each stream that ran. The heading, the alignment line and the row must keep the same
// 13 columns, or the Markdown table breaks.
void memory_table(std::ostream &md, const RadioRuns &runs) {
    md << "| Stream | Played, min | Wall s | Anonymous MB after the first minute | At the end | Most above the "
          "first minute's MB | Target | Growth per hour, last half MB | Store file, most MB | Window MB | Target | "
          "Written to it in all MB | Index held at the end, s of stream |\n";
    md << "|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---|---:|---:|\n";
    for (const RadioStream &s : runs.streams) {
        // A failed stream has no figures worth a row; it shows up through the failure count that
        // take() raised.
        if (!s.ran) continue;
        const double growth = anon_growth_mb(s), window = window_bytes(s), peak = figure(s, "store_peak_bytes");
        const double per_hour = growth_per_hour_mb(s);
        md << "| " << label_of(s.kind) << " | " << fmt("%.1f", figure(s, "played_s") / 60) << " | "
           << fmt("%.1f", figure(s, "wall_s")) << " | " << fmt("%.1f", figure(s, "settled_anon_kb") / 1024) << " | "
           << fmt("%.1f", figure(s, "anon_end_kb") / 1024) << " | " << fmt("%.2f", growth) << " | "
           << verdict(growth <= kAnonGrowthLimitMb) << " (" << fmt("%.0f", kAnonGrowthLimitMb) << ") | "
           << fmt("%.2f", per_hour) << " | " << fmt("%.2f", mb(peak)) << " | " << fmt("%.2f", mb(window)) << " | "
           << verdict(peak <= window) << " | " << fmt("%.2f", mb(figure(s, "store_written_bytes"))) << " | "
           << fmt("%.0f", figure(s, "packets_held") / figure(s, "packets_per_s")) << " |\n";
    }
}

// Puts the title counts beside the close's figures. A negative count of titles due is printed as
// "n/a", the same test that titles_met makes before it trusts the count.
void titles_table(std::ostream &md, const RadioRuns &runs) {
    md << "\n| Stream | Connections | Changes sent | Told | Had to be told | Told in order | Told twice | Target | "
          "Station named | Close ms | Target | Store files open after the close | Names left in the directory | "
          "Warnings while playing |\n";
    md << "|---|---:|---:|---:|---:|---:|---:|---|---|---:|---|---:|---:|---:|\n";
    for (const RadioStream &s : runs.streams) {
        if (!s.ran) continue;
        const double close_ms = figure(s, "close_ms"), must = figure(s, "titles_must");
        md << "| " << label_of(s.kind) << " | " << fmt("%.0f", figure(s, "requests")) << " | "
           << fmt("%.0f", figure(s, "titles_sent")) << " | " << fmt("%.0f", figure(s, "titles_told")) << " | "
           << (must >= 0 ? fmt("%.0f", must) : std::string("n/a")) << " | " << fmt("%.0f", figure(s, "titles_in_order"))
           << " | " << fmt("%.0f", figure(s, "titles_twice")) << " | " << verdict(titles_met(s)) << " | "
           << (figure(s, "station_named") == 1 ? "yes" : "**no**") << " | " << fmt("%.1f", close_ms) << " | "
           << verdict(close_ms <= kCloseLimitMs) << " | " << fmt("%.0f", figure(s, "store_files_after_close"))
           << " | " << fmt("%.0f", figure(s, "store_names_left")) << " | " << fmt("%.0f", figure(s, "warnings"))
           << " |\n";
    }
}

// The samples at the first minute and every STEP minutes after, and at the
// end: whether anything grows with the hours.
void samples_table(std::ostream &md, const RadioRuns &runs) {
    // About six steps over the stream, in whole minutes and at least one: 60 minutes give a step
    // of 10, the 90 s of a smoke run give 1.
    const double step_min = std::max(1.0, std::ceil(runs.stream_s / 60 / 6));
    md << "\n| Stream | Minute of stream | Anonymous MB | Store file MB | Titles told |\n";
    md << "|---|---:|---:|---:|---:|\n";
    for (const RadioStream &s : runs.streams) {
        if (!s.ran) continue;
        // The four lists are read with one index, so the shortest of them sets how many samples
        // can be shown.
        const size_t n = std::min({s.row_pos_s.size(), s.row_anon_kb.size(), s.row_store_bytes.size(),
                                   s.row_titles.size()});
        // The minute the next row waits for. With a step of 10 it goes 1, 10, 20, 30; after a row
        // it moves on until it lies past that row's position, so a sample that jumps over several
        // marks is printed once.
        double mark = 1;
        for (size_t i = 0; i < n; i++) {
            const bool last = i + 1 == n;
            // The last sample gets a row whether or not it has reached the next mark, so the table
            // ends where the stream ended.
            if (s.row_pos_s[i] < mark * 60 && !last) continue;
            md << "| " << label_of(s.kind) << " | " << fmt("%.1f", s.row_pos_s[i] / 60) << " | "
               << fmt("%.1f", s.row_anon_kb[i] / 1024) << " | " << fmt("%.2f", mb(s.row_store_bytes[i])) << " | "
               << fmt("%.0f", s.row_titles[i]) << " |\n";
            while (mark * 60 <= s.row_pos_s[i]) mark = mark == 1 && step_min > 1 ? step_min : mark + step_min;
        }
    }
}

}  // namespace

// complete() wants as many successful streams as there are kinds here, so adding one also adds a
// run that must succeed.
std::vector<std::string> kinds() { return {"mp3", "ogg"}; }

// A smoke run ignores the minutes asked for.
RadioRuns plan(bool smoke, double minutes) {
    RadioRuns runs;
    runs.stream_s = smoke ? kSmokeStreamS : minutes * 60;
    runs.factor = kFactor;
    return runs;
}

// The order is the child's command line: mode, kind, seconds, factor. Seconds are rounded to a
// whole number, so 1.51 minutes (90.6 s) are passed as 91.
std::vector<std::string> child_args(const std::string &child, const RadioRuns &runs, const std::string &kind) {
    return {child, "radio", kind, fmt("%.0f", runs.stream_s), fmt("%.0f", runs.factor)};
}

// Turns the child's text into a RadioStream and appends it even when the run failed, so the caller
// has to hand over failed runs too for them to be counted.
void take(RadioRuns &runs, const std::string &kind, bool ok, const std::map<std::string, std::string> &values) {
    RadioStream s;
    s.kind = kind;
    const std::string prefix = "radio_", warning = "radio_warning_", row = "radio_row_";
    for (const auto &[key, value] : values) {
        // The narrower prefixes come first, because their keys also begin with radio_ and would
        // otherwise end up among the figures. The key radio_warnings lacks the second underscore,
        // so it passes this test by and becomes the figure "warnings".
        if (key.rfind(warning, 0) == 0)
            s.warnings[std::atoi(key.c_str() + warning.size())] = value;
        else if (key == row + "pos_s")
            s.row_pos_s = numbers(value);
        else if (key == row + "anon_kb")
            s.row_anon_kb = numbers(value);
        else if (key == row + "store_bytes")
            s.row_store_bytes = numbers(value);
        else if (key == row + "titles")
            s.row_titles = numbers(value);
        else if (key.rfind(prefix, 0) == 0)
            s.figures[key.substr(prefix.size())] = std::strtod(value.c_str(), nullptr);
    }
    // A child that exits with 0 but reports no position or no memory level after the first minute
    // counts as failed, since the tables have nothing to compare without them.
    s.ran = ok && !std::isnan(figure(s, "played_s")) && figure(s, "settled_anon_kb") > 0;
    if (!s.ran) runs.failures++;
    runs.streams.push_back(s);
}

std::string runs_text(const RadioRuns &runs) {
    return "one of each radio stream, " + fmt("%.0f", runs.stream_s / 60) + " min of it at " +
           fmt("%.0f", runs.factor) + " times real time";
}

// False before the first take() as well, as no stream has run by then.
bool complete(const RadioRuns &runs) {
    size_t ran = 0;
    for (const RadioStream &s : runs.streams) ran += s.ran ? 1 : 0;
    return runs.failures == 0 && ran == kinds().size();
}

// Needs the streams already taken. The explaining text names the default window and the slab in
// fixed words, while the table's window comes from the child's figures, so a change of the
// defaults means editing the text too.
void section(std::ostream &md, const RadioRuns &runs) {
    md << "\n## 11. Radio: a long listening session (targets: anonymous memory at most "
       << fmt("%.0f", kAnonGrowthLimitMb)
       << " MB above its level after the first minute, the store file within the window, each title told once, "
          "the close at most "
       << fmt("%.1f", kCloseLimitMs / 1000) << " s)\n\n";
    md << "Two endless streams from the tests' server on 127.0.0.1 (`serve_stream`, close-delimited, no size), each "
          "a loop of four songs of 29 to 53 s that the ffmpeg command encodes at the start of the run: MP3 at "
          "128 kbit/s with ICY metadata every 16000 audio bytes (a `StreamTitle` per song, the station's "
          "`icy-name` and `icy-genre`), and a chained Ogg Vorbis stream (a link per song with its `TITLE`). Each "
          "is paced at "
       << fmt("%.0f", runs.factor)
       << " times real time (the server's trickle counts audio bytes), opened by URL (no auto download) and "
          "pulled as fast as it decodes (8192-byte calls, 10 ms after one that finds nothing) until "
       << fmt("%.0f", runs.stream_s / 60) << " min of it have played, with the default window ("
       << "`TONEDECK_BACK_BUFFER_S` 300 s behind the cursor, `TONEDECK_AHEAD_S` 60 s ahead) and a store "
          "directory of its own (`TONEDECK_STORE_DIR`). A day of stream is what a player left on plays; at this "
          "pace that would be "
       << fmt("%.0f", 86400 / runs.factor / 60) << " min of wall time per stream, so the streams ran "
       << fmt("%.0f", runs.stream_s / 60)
       << " min each, and \"per hour\" is the anonymous memory's growth over the last half of the stream (from "
          "the first sample with the window full, its 300 + 60 s and a slab played, if that is later; n/a for a "
          "stream shorter than that), over the hours between: what still grows once the heap has settled. The "
          "figures are taken after the first minute of stream: by then FFmpeg's code "
          "and tables, the decoder and the server's buffers are in.\n\n"
          "Anonymous memory: RssAnon of the child, which holds the server too (its record of the ICY blocks "
          "sent, a block a second of MP3, is in it: below the tables); sampled every 100 ms of wall time (6 s of stream), "
          "\"most above\" over the samples after the first minute. The store file: the file with no name that "
          "the process holds open in its store directory, found through `/proc/self/fd`, its blocks on the disk "
          "(`st_blocks` × 512), the most over the same samples; \"written in all\" is its length, holes included. "
          "The window counted as (300 s + 60 s + one slab) × the stream's bytes per second + a page: the index "
          "lets packets go in whole slabs of 4096, so a slab is kept until its last packet is behind the window "
          "(MP3: 4096 frames of 1152 samples, 107 s; Ogg Vorbis: 4096 over the packets per second the run "
          "counted, the cursor's packet number over the position), and the room is given back in whole pages. "
          "\"Index held\": the packets the index held at the end, in seconds of stream. Titles: MP3, the "
          "changes of `StreamTitle` in the ICY blocks the server recorded (`Request::icy_blocks`); Ogg, the "
          "links the server sent. \"Had to be told\": those whose block (link) lies at least a second of stream "
          "before what had played; the target is each of those told, nothing told that was not sent, in order, "
          "none twice. Close: the wall time of `close_audioplayer` while the server still sends; after it, no "
          "file of the store directory is open and none is left there.\n\n";
    memory_table(md, runs);
    titles_table(md, runs);
    // A stream without a count of ICY blocks gives NaN here, which is not above 0, so the line is
    // written only for a stream that had some.
    for (const RadioStream &s : runs.streams)
        if (s.ran && figure(s, "icy_blocks") > 0)
            md << "\nThe server's record of the " << fmt("%.0f", figure(s, "icy_blocks")) << " ICY blocks it sent took "
               << fmt("%.0f", figure(s, "server_record_bytes") / 1024) << " KiB of that memory by the end.\n";
    md << "\nThe samples as the stream went on:\n";
    samples_table(md, runs);
    bool any = false;
    for (const RadioStream &s : runs.streams) {
        if (!s.ran || s.warnings.empty() || figure(s, "warnings") <= 0) continue;
        // The heading waits for the first stream that has warnings and is then written once for
        // all of them.
        if (!any) md << "\nThe library's first warnings while a stream played (the stream's time they came at):\n\n";
        any = true;
        // Lines that begin with "at the close" are left out, as the list is of what came while the
        // stream played. The map yields them by their number.
        for (const auto &[n, line] : s.warnings)
            if (line.rfind("at the close", 0) != 0) md << "- " << label_of(s.kind) << ": `" << line << "`\n";
    }
}

}  // namespace radiobench
