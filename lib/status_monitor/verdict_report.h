// What crc-monitor tells a person as the lines arrive, and the record it leaves for an archive.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "byte_source.h"
#include "line_monitor.h"

namespace crc_monitor {

// The line a good board sends, as the monitor expects it.
std::string expected_line(const Expectation& expected);

// "line 2   0.517 s  +507.0 ms  ok  CRC=..." and, for a bad line, one indented line per problem.
std::string line_report(const LineRecord& line, bool colour);

// Where to look when nothing arrives, for this kind of source and the image's HSE input.
std::string no_signal_hint(SourceKind kind, selftest::HseInput hse_input);

// The verdict line and the reasons under it.
std::string verdict_report(const LineMonitor& monitor, SourceKind kind, bool colour);

// The verdict, its reasons, the source, the ELF file, and the lines the monitor kept, with the
// count of those between its first and last ones that were left out.
nlohmann::json verdict_record(const LineMonitor& monitor, const ByteSource& source, int exit_status,
                              const std::string& started_utc);

}  // namespace crc_monitor
