/*
 * Plans which boards to judge, watches them together and turns their verdicts into an exit status.
 * Planning works on text alone: sources and names are checked for clashes before capture file
 * names are derived from them. Watching runs in one thread around poll(): bytes go from a ready
 * source to the board's capture and then to its monitor, whose line listener calls the observer.
 * Times given to a monitor and its deadline count in seconds from one steady clock reading, while
 * wall-clock times are kept for the record. A board that has its verdict is not read again.
 */
#include "board_run.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <utility>

namespace crc_monitor {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest wait without looking at the deadlines.
constexpr double LONGEST_WAIT_S = 1.0;

}  // namespace

// A verdict still pending counts as no signal, so an unfinished board cannot be taken for a pass.
int exit_status(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return EXIT_PASS;
        case Verdict::Fail:
            return EXIT_FAIL;
        case Verdict::NoSignal:
        case Verdict::Pending:
            break;
    }
    return EXIT_NO_SIGNAL;
}

std::string default_name(const std::string& source) {
    constexpr std::string_view DEVICES = "/dev/";
    constexpr std::string_view TCP = "tcp:";
    if (source == "-") {
        return "stdin";
    }
    // The size test keeps a bare "/dev/" as it is instead of giving an empty name; "/dev/ttyUSB0"
    // becomes "ttyUSB0".
    if (source.starts_with(DEVICES) && source.size() > DEVICES.size()) {
        return source.substr(DEVICES.size());
    }
    if (source.starts_with(TCP)) {
        return source.substr(TCP.size());
    }
    return source;
}

namespace {

// `--dut SOURCE=NAME`: the board planned for SOURCE takes the name.
void name_board(std::vector<BoardPlan>& plan, std::set<std::string>& named,
                const std::string& dut) {
    // Splits at the first '=', so a name may contain one and a source may not:
    // "/dev/ttyACM0=left=1" names /dev/ttyACM0 "left=1". Neither side may be empty.
    const size_t equals = dut.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == dut.size()) {
        throw UsageError("--dut takes SOURCE=NAME, not '" + dut + "'");
    }
    const std::string source = dut.substr(0, equals);
    const auto board = std::find_if(plan.begin(), plan.end(), [&source](const BoardPlan& each) {
        return each.source == source;
    });
    if (board == plan.end()) {
        throw UsageError("--dut " + dut + ": " + source + " is not among the sources given");
    }
    // Reached after the source is known to be planned, so an unknown source is reported as unknown
    // even when it is repeated.
    if (!named.insert(source).second) {
        throw UsageError("--dut names " + source + " twice");
    }
    board->name = dut.substr(equals + 1);
}

}  // namespace

std::vector<BoardPlan> plan_boards(const std::vector<std::string>& sources,
                                   const std::vector<std::string>& duts) {
    std::vector<BoardPlan> plan;
    std::set<std::string> given;
    for (const std::string& source : sources) {
        // Compares the text as given. Two paths to one device pass here and are caught by
        // refuse_shared_sources() once the sources are open.
        if (!given.insert(source).second) {
            throw UsageError(source == "-" ? "standard input (-) can be given once"
                                           : source + " is given twice: each board once");
        }
        plan.push_back({source, default_name(source)});
    }
    std::set<std::string> named;
    for (const std::string& dut : duts) {
        name_board(plan, named, dut);
    }
    // Names are compared after all --dut options are applied, so a clash of defaults can be
    // settled by them: "/dev/board" and "board" both default to "board" until one is renamed.
    std::map<std::string, std::string> sources_by_name;
    for (const BoardPlan& board : plan) {
        // emplace() leaves an existing entry alone, so on a clash `other` still points to the
        // earlier board, for the message.
        const auto [other, fresh] = sources_by_name.emplace(board.name, board.source);
        if (!fresh) {
            throw UsageError("two boards are named " + board.name + " (" + other->second + " and " +
                             board.source + "): name them apart with --dut");
        }
    }
    return plan;
}

std::string utc_text(WallClock::time_point time) {
    const std::time_t seconds = WallClock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The part below a second, which strftime() cannot print: a count of 1715284596007 leaves 7,
    // written as ".007Z".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(text) + fraction;
}

std::vector<std::filesystem::path> capture_paths(const std::vector<BoardPlan>& plan,
                                                 const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> paths;
    std::map<std::string, std::string> names_by_file;
    for (const BoardPlan& board : plan) {
        // Letters, digits, '-', '_' and '.' as they are: a name may hold a path's slashes.
        std::string file = board.name;
        // "rack/left 1" becomes "rack_left_1.raw". Each byte is replaced on its own, so a
        // character of two bytes in UTF-8 gives two underscores.
        std::replace_if(
            file.begin(), file.end(),
            [](char c) {
                const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
                return !kept;
            },
            '_');
        file += ".raw";
        // Different names can meet here: "a/b" and "a_b" both give "a_b.raw", and two boards'
        // bytes would mix in one file.
        const auto [other, fresh] = names_by_file.emplace(file, board.name);
        if (!fresh) {
            throw UsageError("boards " + other->second + " and " + board.name +
                             " would share the capture file " + file +
                             ": name them apart with --dut");
        }
        paths.push_back(directory / file);
    }
    return paths;
}

// The source must not be null, because identify() reads it during construction. That relies on
// source_ being declared before identity_: members are initialised in the order of declaration,
// not of this list.
Board::Board(std::string name, std::unique_ptr<ByteSource> source, const MonitorSettings& settings,
             std::optional<Capture> capture)
    : name_(std::move(name)),
      source_(std::move(source)),
      identity_(identify(*source_)),
      monitor_(settings),
      capture_(std::move(capture)) {}

void Board::start(WallClock::time_point now) {
    started_ = now;
    ended_ = now;
}

// The bytes are captured and flushed before they are judged, so the file already holds what led to
// a verdict. A failed write does not stop the judging; it shows in capture_written().
void Board::take(std::string_view bytes, double arrival_s) {
    if (capture_) {
        capture_->file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        capture_->file.flush();
    }
    monitor_.feed(bytes, arrival_s);
    note_verdict();
}

void Board::end(std::string_view how) {
    monitor_.source_ended(how);
    note_verdict();
}

void Board::time_out() {
    monitor_.time_out();
    note_verdict();
}

// Runs after each step that may settle the board. Since watch() stops serving a board once it has
// a verdict, the end time is set once.
void Board::note_verdict() {
    if (monitor_.verdict() != Verdict::Pending) {
        ended_ = WallClock::now();
    }
}

// Needs opened sources, since the comparison is on endpoints: a device path and a symbolic link to
// it share one device number.
void refuse_shared_sources(const std::vector<std::unique_ptr<Board>>& boards) {
    std::map<std::string, const Board*> by_endpoint;
    for (const auto& board : boards) {
        const auto [other, fresh] = by_endpoint.emplace(board->source().endpoint(), board.get());
        if (!fresh) {
            throw UsageError(other->second->source().name() + " and " + board->source().name() +
                             " are one board (" + board->source().endpoint() +
                             "): give each board once");
        }
    }
}

void watch(const std::vector<std::unique_ptr<Board>>& boards, BoardObserver& observer) {
    const auto began = SteadyClock::now();
    const auto seconds_since_start = [&began] {
        return std::chrono::duration<double>(SteadyClock::now() - began).count();
    };
    std::vector<bool> start_told(boards.size(), false);
    // Called before each judged line and again after each read, because the skipped start may be
    // known before any line is complete. The flag keeps it to one report per board.
    const auto tell_start = [&](size_t index) {
        const Board& board = *boards[index];
        if (!start_told[index] && board.monitor().skipped_start()) {
            start_told[index] = true;
            observer.start_skipped(board, *board.monitor().skipped_start());
        }
    };
    const WallClock::time_point started = WallClock::now();
    for (size_t index = 0; index < boards.size(); ++index) {
        Board& board = *boards[index];
        board.start(started);
        // Each line as it is judged: the monitor keeps only a run's first and last lines.
        board.monitor().on_line([&, index](const LineRecord& line) {
            tell_start(index);
            observer.line_judged(*boards[index], line);
        });
    }
    std::vector<pollfd> waiting;
    // Runs parallel to `waiting`, which leaves out settled boards: with board 1 of 0, 1 and 2 done
    // it holds 0 and 2, so waiting[1] belongs to board 2.
    std::vector<size_t> waiting_boards;
    std::string bytes;
    for (;;) {
        // Deadlines first: a board whose deadline passed while others were read times out now.
        double wait_s = LONGEST_WAIT_S;
        waiting.clear();
        waiting_boards.clear();
        for (size_t index = 0; index < boards.size(); ++index) {
            Board& board = *boards[index];
            if (board.monitor().verdict() != Verdict::Pending) {
                continue;
            }
            const double left_s = board.monitor().deadline_s() - seconds_since_start();
            if (left_s <= 0) {
                board.time_out();
                observer.verdict_reached(board);
                continue;
            }
            // The wait ends at the nearest deadline, or after a second: 0.25 s and 3 s left give
            // 0.25 s.
            wait_s = std::min(wait_s, left_s);
            waiting.push_back({board.source().file_descriptor(), POLLIN, 0});
            waiting_boards.push_back(index);
        }
        if (waiting.empty()) {
            break;
        }
        // Rounded up, because 0.4 ms cut to 0 would make poll() return at once and the loop spin
        // until the deadline.
        const int ready =
            poll(waiting.data(), waiting.size(), static_cast<int>(std::ceil(wait_s * 1000.0)));
        // A signal that interrupts the wait is no error: the loop below is skipped and the
        // deadlines are looked at again.
        if (ready < 0 && errno != EINTR) {
            throw SourceError(std::string("cannot wait for the sources: ") + std::strerror(errno));
        }
        for (size_t at = 0; ready > 0 && at < waiting.size(); ++at) {
            // Tests for any event, not just POLLIN: a hang-up or an error also has to be read to
            // learn that the source ended.
            if (waiting[at].revents == 0) {
                continue;
            }
            const size_t index = waiting_boards[at];
            Board& board = *boards[index];
            // read() appends, so bytes left from another board would otherwise be judged as this
            // one's.
            bytes.clear();
            try {
                switch (board.source().read(bytes, 0)) {
                    case ByteSource::Result::Bytes:
                        // One arrival time, taken after the read, stands for the whole chunk.
                        board.take(bytes, seconds_since_start());
                        break;
                    case ByteSource::Result::Ended:
                        board.end(board.source().ending());
                        break;
                    case ByteSource::Result::Nothing:
                        break;
                }
            } catch (const SourceError& error) {
                // This board's source is lost; the others go on.
                board.end(error.what());
            }
            tell_start(index);
            // Comes after the line and start reports of the same read, so the observer hears of
            // the verdict last.
            if (board.monitor().verdict() != Verdict::Pending) {
                observer.verdict_reached(board);
            }
        }
    }
    // The listeners refer to this call's state.
    for (const auto& board : boards) {
        board->monitor().on_line({});
    }
}

// The worst verdict decides: a pass, a silent board and a failure together give EXIT_FAIL.
int exit_status(const std::vector<std::unique_ptr<Board>>& boards) {
    const auto any = [&boards](Verdict verdict) {
        return std::any_of(boards.begin(), boards.end(), [verdict](const auto& board) {
            return board->monitor().verdict() == verdict;
        });
    };
    if (any(Verdict::Fail)) {
        return EXIT_FAIL;
    }
    return any(Verdict::NoSignal) || any(Verdict::Pending) ? EXIT_NO_SIGNAL : EXIT_PASS;
}

}  // namespace crc_monitor
