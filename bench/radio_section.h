// The report's radio section: what the child's radio runs (radio.h)
// measured of a long listening session, and its targets. report.cpp runs
// the child with the arguments given here and hands back its key=value
// lines.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace radiobench {

// One stream's run, as the child printed it.
struct RadioStream {
    std::string kind;  // "mp3", "ogg"
    bool ran = false;
    std::map<std::string, double> figures;         // radio_* without the prefix
    std::map<int, std::string> warnings;           // radio_warning_N, by N
    std::vector<double> row_pos_s, row_anon_kb, row_store_bytes, row_titles;
};

struct RadioRuns {
    double stream_s = 0;  // of each stream
    double factor = 0;    // times real time
    std::vector<RadioStream> streams;
    int failures = 0;
};

// The plan of a run: MINUTES of each stream (a smoke run a minute and a
// half, enough for the first minute's figures), at 60 times real time.
RadioRuns plan(bool smoke, double minutes);
// The streams' kinds, in the report's order.
std::vector<std::string> kinds();
// The child's command line for KIND.
std::vector<std::string> child_args(const std::string &child, const RadioRuns &runs, const std::string &kind);
// Takes a run's key=value lines (OK: the child succeeded).
void take(RadioRuns &runs, const std::string &kind, bool ok, const std::map<std::string, std::string> &values);
// The header's line of what was run.
std::string runs_text(const RadioRuns &runs);
// Whether each stream ran and gave its figures.
bool complete(const RadioRuns &runs);
void section(std::ostream &md, const RadioRuns &runs);

}  // namespace radiobench
