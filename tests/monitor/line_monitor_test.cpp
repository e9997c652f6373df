// The monitor fed bytes directly, with arrival times of the test's choosing: where the first
// line starts, the cadence on each clock, and how each verdict is reached.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "good_board.h"
#include "line_monitor.h"

namespace {

using crc_monitor::LineMonitor;
using crc_monitor::Verdict;

// Puts a simulator-style time stamp in front of a line. The format gives 15 bytes in all: a
// bracket, twelve columns of number, a bracket and a space, so 0.5 becomes "[    0.500000] ". The
// tests below count on that width, both for the expected number of skipped bytes and for cutting a
// stamp at its fifth byte, just before the first digit.
std::string stamped(double seconds, const std::string& line) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%12.6f] ", seconds);
    return stamp + line;
}

TEST(LineMonitor, ACutFirstLineIsSkippedAndTheNextLineStartsTheCount) {
    LineMonitor monitor(settings());
    // The length is given because the text holds a NUL, at which a string built from the literal
    // alone would stop after one byte. With it the noise is 8 bytes.
    const std::string noise("\xFF\x00 stray", 8);
    monitor.feed(noise, 0.0);
    // Noise alone settles nothing: until a line start is found the monitor cannot know how much it
    // will skip, so skipped_start() must still be empty here.
    EXPECT_FALSE(monitor.skipped_start());
    monitor.feed(GOOD.substr(40), 0.01);
    for (int i = 0; i < 3; ++i) {
        monitor.feed(GOOD, 0.1 + i * PERIOD_S);
    }
    ASSERT_TRUE(monitor.skipped_start());
    // The noise and the tail of the cut line arrive in two feeds but count as one skipped stretch:
    // 8 + (78 - 40) = 46 bytes.
    EXPECT_EQ(monitor.skipped_start()->bytes, noise.size() + GOOD.size() - 40);
    EXPECT_EQ(monitor.skipped_start()->text, noise + GOOD.substr(40));
    EXPECT_EQ(monitor.verdict(), Verdict::Pass);
    EXPECT_EQ(monitor.lines().size(), 3U);
    EXPECT_EQ(monitor.lines()[0].arrival_s, 0.1);
}

TEST(LineMonitor, OnlyBytesBeforeTheFirstLineStartAreSkipped) {
    // GOOD with "fail=0" replaced by "fail=133": the first 32 bytes of GOOD end just after the 0,
    // so the rest is joined from there and the line grows from 78 to 80 bytes.
    const std::string bad = "CRC=CBF43926 raw=340BC6D9 fail=133" + GOOD.substr(32);
    const std::string stamp = stamped(0.5, "");
    struct Case {
        const char* name;
        std::string first;  // then three good lines, stamped or not as this one
        bool stamped;
        size_t skipped;
        Verdict verdict;
    };
    // The passing rows start with a fragment or noise that holds no whole bad line, and the
    // failing rows hide a bad line behind the same kinds of start. The skipped count shows where
    // the monitor placed the first line: GOOD.substr(58) leaves 20 bytes to skip, while 30 bytes
    // of a cut line run into a bad one must end the skipping at byte 30. The last two rows put the
    // start of the line so late that noise and label together pass 256 bytes, and the failure must
    // still be found.
    const std::vector<Case> cases = {
        // The stream began in the middle of a line, or after stray bytes from a reset.
        {"the end of a line", GOOD.substr(58), false, 20, Verdict::Pass},
        {"a line without its start", GOOD.substr(11), false, GOOD.size() - 11, Verdict::Pass},
        {"a line without its label's first byte", GOOD.substr(1), false, GOOD.size() - 1,
         Verdict::Pass},
        {"a line end", "\r\n", false, 2, Verdict::Pass},
        {"noise, then a good line", std::string("\xFF\x00", 2) + GOOD, false, 2, Verdict::Pass},
        {"a stamped line without its start", stamp + GOOD.substr(3), true, 15 + GOOD.size() - 3,
         Verdict::Pass},
        {"a good line in a stamp cut short", stamp.substr(5) + GOOD, true, 0, Verdict::Pass},
        // Whatever begins with the line's first field is a status line to judge.
        {"fail=133", bad, false, 0, Verdict::Fail},
        {"fields reordered", "CRC=CBF43926 raw=340BC6D9 cases=146 fail=0" + GOOD.substr(42), false,
         0, Verdict::Fail},
        {"an extra field", GOOD.substr(0, GOOD.size() - 2) + " extra=1\r\n", false, 0,
         Verdict::Fail},
        {"a trailing space", GOOD.substr(0, GOOD.size() - 2) + " \r\n", false, 0, Verdict::Fail},
        {"ended by LF alone", GOOD.substr(0, GOOD.size() - 2) + "\n", false, 0, Verdict::Fail},
        {"over-long", "CRC=" + std::string(LineMonitor::MAX_LINE_BYTES, '0'), false, 0,
         Verdict::Fail},
        {"fail=133 after noise", std::string("\xFF\x00", 2) + bad, false, 2, Verdict::Fail},
        {"fail=133 after a cut line", GOOD.substr(40, 30) + bad, false, 30, Verdict::Fail},
        {"fail=133 after a field out of place", "raw=340BC6D9 " + bad, false, 13, Verdict::Fail},
        {"fail=133 with a time stamp", stamp + bad, true, 0, Verdict::Fail},
        {"fail=133 with a time stamp after noise", "\xFF" + stamp + bad, true, 1, Verdict::Fail},
        {"fail=133 in a stamp cut short", stamp.substr(5) + bad, true, 0, Verdict::Fail},
        {"fail=133 after a line's length of noise", std::string(254, '\xE0') + bad, false, 254,
         Verdict::Fail},
        {"fail=133 with a time stamp after a line's length of noise",
         std::string(250, '\xE0') + stamp + bad, true, 250, Verdict::Fail},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Stamped rows run as a source that is not live, since a live one has its stamps ignored
        // and would be judged on arrival times.
        LineMonitor monitor(settings(!each.stamped));
        monitor.feed(each.first, 0.05);
        for (int i = 1; i <= 3; ++i) {
            // Both clocks advance by one PERIOD_S per line, counted from the first feed at 0.05 s
            // and its stamp of 0.5 s. Whichever clock the row uses, the cadence is right, so a
            // failure can come only from the first bytes.
            const double sent_s = 0.05 + i * PERIOD_S;
            monitor.feed(each.stamped ? stamped(0.5 + i * PERIOD_S, GOOD) : GOOD, sent_s);
        }
        ASSERT_TRUE(monitor.skipped_start());
        EXPECT_EQ(monitor.skipped_start()->bytes, each.skipped);
        EXPECT_EQ(monitor.verdict(), each.verdict);
        if (each.verdict == Verdict::Fail) {
            // The failing line is the only one recorded, though three good lines follow: they can
            // neither outvote it nor be added after the verdict.
            EXPECT_EQ(monitor.lines().size(), 1U);
        }
    }
}

TEST(LineMonitor, TheFirstLineStartsWhenItsFirstByteArrives) {
    LineMonitor monitor(settings());
    monitor.feed("\xFF", 0.0);
    // The line's first two bytes come 10 ms before the rest and 300 ms after the noise. The
    // arrival expected is 0.3, so neither the noise at 0.0 nor the completion at 0.31 may date the
    // line. Dated from the noise, the second line would seem 300 ms late and fail on cadence.
    monitor.feed(GOOD.substr(0, 2), 0.3);
    monitor.feed(GOOD.substr(2), 0.31);
    monitor.feed(GOOD, 0.3 + PERIOD_S);
    monitor.feed(GOOD, 0.3 + 2 * PERIOD_S);
    EXPECT_EQ(monitor.lines().at(0).arrival_s, 0.3);
    EXPECT_EQ(monitor.verdict(), Verdict::Pass);
}

TEST(LineMonitor, AWholeFirstLineAtTheStreamsStartIsJudged) {
    LineMonitor monitor(settings());
    // One wrong digit at the very start of the stream. The line is whole, so it must not be
    // excused as a cut start: nothing is skipped and the verdict is reached on this line alone.
    monitor.feed("CRC=CBF43927" + GOOD.substr(12), 0.0);
    ASSERT_TRUE(monitor.skipped_start());
    EXPECT_EQ(monitor.skipped_start()->bytes, 0U);
    EXPECT_EQ(monitor.verdict(), Verdict::Fail);
    ASSERT_EQ(monitor.reasons().size(), 1U);
    EXPECT_EQ(monitor.reasons()[0].substr(0, 30), "line 1: CRC: expected CBF43926");
}

TEST(LineMonitor, OnlyTheFirstLineIsForgivenForBeingCut) {
    LineMonitor monitor(settings());
    monitor.feed(GOOD, 0.0);
    monitor.feed(GOOD.substr(0, 20) + GOOD, PERIOD_S);
    EXPECT_EQ(monitor.verdict(), Verdict::Fail);
    ASSERT_EQ(monitor.lines().size(), 2U);
    EXPECT_EQ(monitor.lines()[1].problems.at(0).meaning,
              "a line cut short, with the next one run into it");
}

TEST(LineMonitor, CadenceOnVirtualTimesHasATightBound) {
    struct Case {
        double period_ms;
        bool good;
    };
    // The accepted periods lie within about 1 ms of the waiting time of 500 to 501 ms plus the
    // sending time: 499.5 passes, while 498.5 and 502.5 do not. 1014 ms is close to two periods of
    // 507.27 ms, as when a line is missing.
    const Case cases[] = {
        {500.0 + SENDING_MS, true},  {501.0 + SENDING_MS, true},  {499.5 + SENDING_MS, true},
        {498.5 + SENDING_MS, false}, {502.5 + SENDING_MS, false}, {1014.0, false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.period_ms);
        LineMonitor monitor(settings(false));
        // Arrival times are all equal, as from a saved capture: only the stamps count.
        monitor.feed(stamped(0.009885, GOOD), 0.0);
        monitor.feed(stamped(0.009885 + each.period_ms / 1000, GOOD), 0.0);
        EXPECT_EQ(monitor.cadence_clock(), crc_monitor::CadenceClock::Virtual);
        ASSERT_EQ(monitor.lines().size(), 2U);
        ASSERT_TRUE(monitor.lines()[1].period_ms);
        // The first stamp has exactly six decimals, so only the second is rounded, by at most half
        // a microsecond. That keeps the period read back within the 0.001 ms allowed here.
        EXPECT_NEAR(*monitor.lines()[1].period_ms, each.period_ms, 1e-3);
        EXPECT_EQ(monitor.lines()[1].problems.empty(), each.good);
        if (!each.good) {
            EXPECT_EQ(monitor.lines()[1].problems.at(0).field, "cadence");
        }
    }
}

TEST(LineMonitor, CadenceOnArrivalTimesAllowsForTheLinksLatency) {
    struct Case {
        double late_ms;  // than the board's pace
        bool good;
    };
    // The offsets bracket the allowance on arrival times from both sides: 45 ms early or late
    // passes and 60 ms does not, against the 2 ms or so allowed on virtual times.
    const Case cases[] = {{0, true}, {45, true}, {-45, true}, {60, false}, {-60, false}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.late_ms);
        LineMonitor monitor(settings());
        monitor.feed(GOOD, 0.2);
        // Only the second line is moved, since a first line has no earlier one to be measured
        // from.
        monitor.feed(GOOD, 0.2 + PERIOD_S + each.late_ms / 1000);
        EXPECT_EQ(monitor.cadence_clock(), crc_monitor::CadenceClock::Arrival);
        EXPECT_EQ(monitor.lines().at(1).problems.empty(), each.good);
    }
}

TEST(LineMonitor, ALiveSourceIsJudgedOnArrivalTimesWhateverItsLinesSay) {
    struct Case {
        const char* name;
        double arrival_period_s;
        Verdict verdict;
    };
    // Time stamps with the board's exact pace on each line: a capture replayed in one burst
    // must not pass.
    const Case cases[] = {
        {"replayed at once", 0.0, Verdict::Fail},
        {"sent at the board's pace", PERIOD_S, Verdict::Pass},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        LineMonitor monitor(settings());
        for (int i = 0; i < 3; ++i) {
            monitor.feed(stamped(0.009885 + i * PERIOD_S, GOOD), 0.2 + i * each.arrival_period_s);
        }
        EXPECT_EQ(monitor.verdict(), each.verdict);
        EXPECT_EQ(monitor.cadence_clock(), crc_monitor::CadenceClock::Arrival);
        // The stamp is not even recorded as a virtual time, so nothing later can take it for a
        // measurement.
        EXPECT_FALSE(monitor.lines().at(0).virtual_s);
        EXPECT_NE(monitor.cadence_rule().find("time stamps not trusted"), std::string::npos)
            << monitor.cadence_rule();
        if (each.verdict == Verdict::Fail) {
            EXPECT_EQ(monitor.lines().at(1).problems.at(0).field, "cadence");
            EXPECT_NE(monitor.reasons().at(0).find("(arrival time)"), std::string::npos);
        }
    }
}

TEST(LineMonitor, StandardInputWithoutTimeStampsHasNoCadenceToJudge) {
    LineMonitor monitor(settings(false));
    for (int i = 0; i < 3; ++i) {
        monitor.feed(GOOD, 0.0);
    }
    EXPECT_EQ(monitor.verdict(), Verdict::Pass);
    EXPECT_EQ(monitor.cadence_clock(), crc_monitor::CadenceClock::NotJudged);
    EXPECT_FALSE(monitor.lines()[1].period_ms);
    EXPECT_NE(monitor.cadence_rule().find("not judged"), std::string::npos);
}

TEST(LineMonitor, ALineWithoutTheStampTheOthersHadIsAFormatFault) {
    // No stamp, and stamps broken where the seconds meet their fraction: none is read as a time.
    for (const char* stamp :
         {"", "[0000000009885] ", "[0.] ", "[.009885] ", "[0:009885] ", "[0.009885 "}) {
        SCOPED_TRACE(stamp);
        LineMonitor monitor(settings(false));
        monitor.feed(stamped(0.009885, GOOD), 0.0);
        // The odd line sits between two properly stamped ones, so the stream has already shown
        // that it carries stamps. The same unstamped line passes when no line has a stamp, as in
        // the test above.
        monitor.feed(stamp + GOOD, 0.0);
        monitor.feed(stamped(0.009885 + 2 * PERIOD_S, GOOD), 0.0);
        EXPECT_EQ(monitor.verdict(), Verdict::Fail);
        EXPECT_EQ(monitor.lines().at(1).problems.at(0).field, "format");
    }
}

TEST(LineMonitor, AnOverLongLineFailsOnceTheStartIsFound) {
    LineMonitor monitor(settings());
    monitor.feed(GOOD, 0.0);
    // No line end is ever sent: the failure has to come from reaching the length limit, or a
    // stream without line ends would keep the monitor waiting for one.
    monitor.feed(std::string(LineMonitor::MAX_LINE_BYTES, 'x'), PERIOD_S);
    EXPECT_EQ(monitor.verdict(), Verdict::Fail);
    EXPECT_NE(monitor.reasons().at(0).find("a line end within 256 bytes"), std::string::npos);
}

TEST(LineMonitor, EndlessNoiseIsSkippedUntilTheTimeOutSaysNoSignal) {
    LineMonitor monitor(settings());
    for (int i = 0; i < 10; ++i) {
        // Ten feeds of 100 bytes, the last at 0.9 s. The deadline stays at 3.0 s because noise
        // does not push it back; otherwise a noisy line could hold off the time-out for ever.
        monitor.feed(std::string(100, static_cast<char>(0xE0)), i * 0.1);
    }
    EXPECT_EQ(monitor.verdict(), Verdict::Pending);
    EXPECT_EQ(monitor.deadline_s(), 3.0);
    monitor.time_out();
    EXPECT_EQ(monitor.verdict(), Verdict::NoSignal);
    EXPECT_EQ(monitor.reasons().at(0).substr(0, 40), "1000 bytes arrived but no status line wi");
}

TEST(LineMonitor, EachWayOfHearingTooLittleIsNoSignalWithItsReason) {
    LineMonitor silent(settings());
    silent.time_out();
    EXPECT_EQ(silent.reasons().at(0), "nothing arrived within 3 s");

    LineMonitor ended(settings());
    ended.source_ended();
    EXPECT_EQ(ended.verdict(), Verdict::NoSignal);
    EXPECT_EQ(ended.reasons().at(0), "the source ended before any status line");

    LineMonitor quiet(settings());
    quiet.feed(GOOD, 0.5);
    EXPECT_EQ(quiet.deadline_s(), 3.5);  // a time-out from the last line's end
    // Ten bytes of a next line, left unfinished, which the reason must mention besides the count
    // of good lines.
    quiet.feed(GOOD.substr(0, 10), 1.0);
    quiet.source_ended();
    EXPECT_EQ(quiet.reasons().at(0),
              "the source ended after 1 good status line of the 3 needed, in the middle of a "
              "line");
}

TEST(LineMonitor, ALongRunKeepsItsFirstAndLastLinesAndCountsTheRest) {
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good ? "good" : "failing at the end");
        // The lines carry no stamps and the source is not live, so 100000 lines can all be fed at
        // time 0 without a cadence to fail.
        crc_monitor::MonitorSettings run = settings(false);
        run.lines_needed = 100000;
        LineMonitor monitor(run);
        unsigned heard = 0;
        // The callback must hear each line once and in order, including those that lines() later
        // drops, so its own count has to match every record's number.
        monitor.on_line(
            [&heard](const crc_monitor::LineRecord& line) { EXPECT_EQ(line.number, ++heard); });
        for (unsigned i = 1; i < run.lines_needed; ++i) {
            monitor.feed(GOOD, 0.0);
        }
        monitor.feed(good ? GOOD : "CRC=CBF43927" + GOOD.substr(12), 0.0);
        EXPECT_EQ(monitor.verdict(), good ? Verdict::Pass : Verdict::Fail);
        EXPECT_EQ(heard, run.lines_needed);
        EXPECT_EQ(monitor.lines_judged(), run.lines_needed);
        const size_t kept = LineMonitor::KEPT_AT_EACH_END;
        ASSERT_EQ(monitor.lines().size(), 2 * kept);
        EXPECT_EQ(monitor.lines()[kept - 1].number, kept);
        // The second half of the kept lines is the end of the run: its first number is
        // lines_needed - kept + 1, which is 99991 if ten are kept at each end.
        EXPECT_EQ(monitor.lines()[kept].number, run.lines_needed - kept + 1);
        EXPECT_EQ(monitor.lines().back().number, run.lines_needed);
        if (good) {
            EXPECT_EQ(monitor.reasons().at(0), "100000 good status lines in a row");
        } else {
            EXPECT_EQ(monitor.reasons().at(0).substr(0, 17), "line 100000: CRC:");
        }
    }
}

TEST(LineMonitor, TheVerdictStandsWhateverFollows) {
    LineMonitor monitor(settings(false));
    // One feed holds the three lines that decide the verdict and a bad one after them. The monitor
    // must stop judging within the feed, not just between feeds, so the garbage is neither
    // recorded nor able to turn the pass into a failure.
    monitor.feed(GOOD + GOOD + GOOD + "garbage\r\n", 0.0);
    EXPECT_EQ(monitor.verdict(), Verdict::Pass);
    EXPECT_EQ(monitor.lines().size(), 3U);
    monitor.time_out();
    EXPECT_EQ(monitor.verdict(), Verdict::Pass);
}

}  // namespace
