// The error report of a failed verification: a small text file in the report
// directory, for the people who run the service, holding the signing date as
// received, the result text and the verifier's tracking log.
//
// The signing date is the client's own bytes, of any length. So that it can
// neither end its line early (and forge a "Returned Msg: " line) nor blow the
// report up, it is written with its control bytes escaped (ReportLineText)
// and cut behind kMaxReportedDateBytes. The result text and the tracking lines
// are the verifier's own texts; they go through the same escaping, which
// leaves them as they are, so that every report has exactly one line of each
// heading whatever the verifier writes. Printable text without a backslash
// passes unchanged.
//
// Report names have a resolution of one second. When a report of that name
// already exists (two failures within one second, in one session or in
// several), the new report goes beside it as "<name>-2.txt", "<name>-3.txt"
// and so on; every file is created exclusively, so no report is ever
// overwritten or written by two requests at once.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/files.h"

namespace quelor::protocol {

// A report that could not be written; what() holds the message for the
// "-2^Error: " reply.
class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Most names tried for one report: the plain name and the suffixes -2 to
// -kMaxReportAttempts. Far more than one second's failures need, yet bounded,
// so a file system that says "exists" for every name cannot hold a request.
inline constexpr int kMaxReportAttempts = 1000;

// "ZentVerifyError_YYYYMMDD@HHMMSS.txt" for attempt 1, and the same with
// "-<attempt>" before ".txt" for later attempts.
std::string ReportName(const platform::LocalDateTime& when, int attempt = 1);

// Most bytes of the signing date field that a report shows; the rest is
// counted, not written.
inline constexpr size_t kMaxReportedDateBytes = 256;

// text as one line of a report: a backslash is written "\\", CR "\r", LF
// "\n" and every other byte below 0x20, and 0x7F, as "\x" and two upper-case
// hex digits; all other bytes (high bytes included) pass as they are. With a
// max_bytes below text's size only its first max_bytes bytes are written,
// followed by "...[cut, <size> bytes in all]".
std::string ReportLineText(std::string_view text, size_t max_bytes = std::string_view::npos);

// The report's bytes: "Date Signed: " + signing date (cut at
// kMaxReportedDateBytes), "Returned Msg: " + result text, "Tracking Data:",
// then two blanks and each tracking line; every field through ReportLineText
// and every line ended by CR LF, nothing else.
std::string ReportText(std::string_view signing_date, std::string_view result_text,
                       const std::vector<std::string>& tracking_log);

// What goes into one report.
struct ReportContent {
  std::string_view signing_date;
  std::string_view result_text;
  const std::vector<std::string>& tracking_log;
};

// Writes one report into report_dir and returns its full path. Reads the
// clock once. Creates report_dir when it is missing (its last level only).
// Throws ReportError with
//   "Cannot create " + report_dir                    when the directory cannot be made,
//   "Cannot create file \"" + path + "\". " + the system message text of the
//                                                    last error, when no file can be created,
//   "Stream write error"                             when writing, flushing or closing
//                                                    fails; the file is then removed
//                                                    again (as far as the file system
//                                                    lets it), so no incomplete report
//                                                    stays behind.
std::string WriteErrorReport(platform::FileSystem& files, platform::Clock& clock,
                             const std::string& report_dir, const ReportContent& content);

}  // namespace quelor::protocol
