#include "protocol/error_report.h"

#include <cstdio>
#include <memory>

#include "platform/os/last_error.h"

namespace quelor::protocol {

std::string ReportName(const platform::LocalDateTime& when, int attempt) {
  char stamp[64];  // the stamp takes 15 characters; the rest is room to spare
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d@%02d%02d%02d", when.year, when.month, when.day, when.hour,
                when.minute, when.second);
  std::string name = "ZentVerifyError_";
  name.append(stamp);
  if (attempt > 1) {
    name.push_back('-');
    name.append(std::to_string(attempt));
  }
  name.append(".txt");
  return name;
}

std::string ReportLineText(std::string_view text, size_t max_bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view shown = text.substr(0, max_bytes);
  std::string line;
  line.reserve(shown.size());
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      line.append("\\\\");
    } else if (c == '\r') {
      line.append("\\r");
    } else if (c == '\n') {
      line.append("\\n");
    } else if (byte < 0x20 || byte == 0x7F) {
      line.append("\\x");
      line.push_back(kHex[byte >> 4]);
      line.push_back(kHex[byte & 0xF]);
    } else {
      line.push_back(c);
    }
  }
  if (shown.size() < text.size()) {
    line.append("...[cut, ").append(std::to_string(text.size())).append(" bytes in all]");
  }
  return line;
}

std::string ReportText(std::string_view signing_date, std::string_view result_text,
                       const std::vector<std::string>& tracking_log) {
  std::string text;
  text.append("Date Signed: ").append(ReportLineText(signing_date, kMaxReportedDateBytes)).append("\r\n");
  text.append("Returned Msg: ").append(ReportLineText(result_text)).append("\r\n");
  text.append("Tracking Data:\r\n");
  for (const std::string& line : tracking_log) {
    text.append("  ").append(ReportLineText(line)).append("\r\n");
  }
  return text;
}

namespace {

// Makes sure report_dir is a directory, creating its last level when it is
// missing. Another request may create it between our look and our mkdir; that
// is as good as creating it ourselves.
void EnsureReportDirectory(platform::FileSystem& files, const std::string& report_dir) {
  if (files.Kind(report_dir) == platform::FileKind::kDirectory) return;
  if (files.CreateDirectory(report_dir)) return;
  if (files.Kind(report_dir) == platform::FileKind::kDirectory) return;
  throw ReportError("Cannot create " + report_dir);
}

[[noreturn]] void ThrowCannotCreateFile(const std::string& path, uint32_t code) {
  throw ReportError("Cannot create file \"" + path + "\". " + platform::SystemMessageText(code));
}

}  // namespace

std::string WriteErrorReport(platform::FileSystem& files, platform::Clock& clock,
                             const std::string& report_dir, const ReportContent& content) {
  const platform::LocalDateTime when = clock.LocalNow();
  const std::string text = ReportText(content.signing_date, content.result_text, content.tracking_log);

  EnsureReportDirectory(files, report_dir);

  // The first free name of this second. Only "the file exists" moves on to
  // the next suffix; any other failure is final.
  std::unique_ptr<platform::WritableFile> file;
  std::string path;
  for (int attempt = 1; attempt <= kMaxReportAttempts; ++attempt) {
    path = report_dir + "/" + ReportName(when, attempt);
    file = files.CreateExclusive(path);
    if (file) break;
    const uint32_t code = platform::GetLastError();
    if (code != platform::win32::kFileExists || attempt == kMaxReportAttempts) ThrowCannotCreateFile(path, code);
  }

  // Close runs even after a failed append, so that the descriptor goes
  // before the file does. A report that did not reach the disk whole is
  // removed: an empty or cut report would pass for the whole story. When the
  // removal fails too, the error is the same; nothing more can be done here.
  const bool written = file->Append(text);
  const bool closed = file->Close();
  if (!written || !closed) {
    files.RemoveFile(path);
    throw ReportError("Stream write error");
  }
  return path;
}

}  // namespace quelor::protocol
