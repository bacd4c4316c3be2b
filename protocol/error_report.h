// The error report of a failed verification: a small text file in the report
// directory, for the people who run the service, holding the signing date as
// received, the result text and the verifier's tracking log.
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

// The report's bytes: "Date Signed: " + signing date, "Returned Msg: " +
// result text, "Tracking Data:", then two blanks and each tracking line;
// every line ended by CR LF, nothing else.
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
//   "Stream write error"                             when writing or closing fails
//                                                    (the file then stays incomplete).
std::string WriteErrorReport(platform::FileSystem& files, platform::Clock& clock,
                             const std::string& report_dir, const ReportContent& content);

}  // namespace quelor::protocol
