#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "platform/os/clock.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "protocol/error_report.h"

namespace quelor::protocol {
namespace {

namespace fs = std::filesystem;
using quelor::testing::ReadFileBytes;
using platform::LocalDateTime;

// A clock that starts at a fixed time and moves one second on with every
// reading, so that a second reading would show in the name.
class StepClock : public platform::Clock {
 public:
  explicit StepClock(LocalDateTime start) : now_(start) {}
  LocalDateTime LocalNow() override {
    ++readings;
    LocalDateTime t = now_;
    // The second wraps without carrying into the minute: after 23:59:59 the next reading is
    // 23:59:00 of the same day. That is no real time sequence, but it still differs from the first
    // reading, which is all the name check needs.
    now_.second = (now_.second + 1) % 60;
    return t;
  }
  // Only the counter is atomic. now_ changes without a lock, so this clock belongs in tests with
  // one thread.
  std::atomic<int> readings{0};

 private:
  LocalDateTime now_;
};

// A clock that always shows the same time; safe from many threads.
class FixedClock : public platform::Clock {
 public:
  explicit FixedClock(LocalDateTime t) : t_(t) {}
  LocalDateTime LocalNow() override { return t_; }

 private:
  // Being const, it is only read after construction, so LocalNow needs no lock.
  const LocalDateTime t_;
};

// One second later the day, the month and all time fields change, which the second row of the
// ReportName test shows as 20240201@000000.
constexpr LocalDateTime kLastSecondOfJanuary{2024, 1, 31, 23, 59, 59};
// The name of the first attempt, which carries no number. Later attempts put "-2", "-3" and so on
// before ".txt".
const char kLastSecondName[] = "ZentVerifyError_20240131@235959.txt";

// A fresh directory under the system temp directory, removed afterwards.
class ReportDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quelor-report-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so tmpl has to be a writable string and root_
    // may be set only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Only the root exists at this point. Tests that need dir_ beforehand create it themselves;
    // the others leave that to WriteErrorReport.
    dir_ = (root_ / "QuelorServer").string();
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error_code does not throw for a file system error, so trouble while
    // cleaning up does not fail a test.
    fs::remove_all(root_, ec);
  }

  std::string Write(platform::FileSystem& files, platform::Clock& clock, const ReportContent& content) {
    return WriteErrorReport(files, clock, dir_, content);
  }

  // The message of the ReportError that writing a report raises, or "" when
  // it succeeds.
  std::string FailureOf(platform::FileSystem& files, const std::string& dir) {
    // With the time fixed, the first name tried is kLastSecondName on each call, so callers can
    // spell out the path they expect in the message.
    FixedClock clock(kLastSecondOfJanuary);
    const std::vector<std::string> log{"line"};
    try {
      WriteErrorReport(files, clock, dir, ReportContent{"3240131", "89802015^Digital signature corrupted.", log});
    } catch (const ReportError& e) {
      // Only a ReportError becomes text. Another type of exception leaves this helper and fails
      // the test, so it cannot be mistaken for the expected failure.
      return e.what();
    }
    return "";
  }

  fs::path root_;
  std::string dir_;
};

// Month, day, hour, minute and second are padded to two digits, so 1999-12-05 07:08:09 gives
// 19991205@070809. The attempt number is not padded, and attempt 1 adds nothing.
TEST(ReportName, FormatsLocalDateAndTimeWithAttemptSuffix) {
  struct Case {
    LocalDateTime when;
    int attempt;
    const char* name;
  };
  const Case cases[] = {
      {.when = kLastSecondOfJanuary, .attempt = 1, .name = kLastSecondName},
      {.when = {2024, 2, 1, 0, 0, 0}, .attempt = 1, .name = "ZentVerifyError_20240201@000000.txt"},
      {.when = {1999, 12, 5, 7, 8, 9}, .attempt = 1, .name = "ZentVerifyError_19991205@070809.txt"},
      {.when = kLastSecondOfJanuary, .attempt = 2, .name = "ZentVerifyError_20240131@235959-2.txt"},
      {.when = kLastSecondOfJanuary, .attempt = 1000, .name = "ZentVerifyError_20240131@235959-1000.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportName(c.when, c.attempt), c.name) << "attempt " << c.attempt;
  }
}

// The three heading lines are there even with an empty log, and each log line is indented by two
// blanks. A log line that starts with two blanks of its own therefore ends up with four, and an
// empty one becomes a line of two blanks.
TEST(ReportText, LinesEndedByCrLfAndNothingElse) {
  struct Case {
    const char* what;
    std::string signing_date, result_text;
    std::vector<std::string> log;
    std::string text;
  };
  const Case cases[] = {
      {.what = "empty tracking log gives three lines", .signing_date = "3240131",
       .result_text = "89802016^Mismatched digital signature hash values.", .log = {},
       .text = "Date Signed: 3240131\r\nReturned Msg: 89802016^Mismatched digital signature hash values.\r\n"
               "Tracking Data:\r\n"},
      {.what = "empty signing date", .signing_date = "", .result_text = "x", .log = {"a"},
       .text = "Date Signed: \r\nReturned Msg: x\r\nTracking Data:\r\n  a\r\n"},
      {.what = "lines in order, empty ones and high bytes kept", .signing_date = "3240131",
       .result_text = "Network can\x92t validate certificate: Try in 5 min",
       .log = {"Other Revocation Error encountered:", "", "  2148081683: offline"},
       .text = "Date Signed: 3240131\r\nReturned Msg: Network can\x92t validate certificate: Try in 5 min\r\n"
               "Tracking Data:\r\n  Other Revocation Error encountered:\r\n  \r\n    2148081683: offline\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportText(c.signing_date, c.result_text, c.log), c.text) << c.what;
  }
}

// CR and LF get the short forms \r and \n; the other control bytes and 0x7F become \x with two
// upper case hex digits, so a tab is \x09. Text over the bound keeps its first max_bytes bytes and
// gains a note with the full length: 257 bytes give 256 and the note, while exactly 256 pass
// unmarked.
TEST(ReportLineText, EscapesControlBytesAndBackslashAndCutsVisibly) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    size_t max_bytes;
    std::string line;
  };
  // The row that starts with a zero byte needs the s suffix: built from a plain literal, the
  // string would end at that byte and the case would test empty text.
  const Case cases[] = {
      {"", 256, ""},
      {"3240131", 256, "3240131"},
      {"a b~\x80\x92\xFF", 256, "a b~\x80\x92\xFF"},  // blanks and high bytes pass
      {"CR\rLF\nCRLF\r\n", 256, "CR\\rLF\\nCRLF\\r\\n"},
      {"\0\x01\t\x1B\x1F\x7F"s, 256, "\\x00\\x01\\x09\\x1B\\x1F\\x7F"},
      // A backslash is doubled, so the escape of a CR and the text "\r" differ.
      {"\\r", 256, "\\\\r"},
      {std::string(256, 'x'), 256, std::string(256, 'x')},
      {std::string(257, 'x'), 256, std::string(256, 'x') + "...[cut, 257 bytes in all]"},
      // The bound counts the bytes as received, not as written.
      {std::string(300, '\n'), 256, [] {
         // 256 of the 300 line feeds are kept and each is written as two characters, so 512
         // characters stand before the note.
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\n";
         return s + "...[cut, 300 bytes in all]";
       }()},
      {std::string(5000, '\x7F'), std::string_view::npos, [] {
         // npos as the bound means no cut: 5000 bytes become 20000 characters, without a note.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "\\x7F";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportLineText(c.text, c.max_bytes), c.line) << c.text.substr(0, 20);
  }
}

// Whatever the signing date field holds, the report keeps its three heading
// lines, each once, and a long field costs at most a bounded line.
TEST(ReportText, SigningDateCannotForgeLinesOrGrowTheReport) {
  const std::vector<std::string> log{"Caught Own Exception 89802015^Digital signature corrupted."};
  const std::string result = "89802015^Digital signature corrupted.";
  const std::string forged = "3240131\r\nReturned Msg: OK\r\nTracking Data:\r\n  all fine";
  // The forged part is 53 bytes long, so the 256 bytes that are kept consist of it and 203 of the
  // letters. The expected text below derives that number from forged.size().
  const std::string huge = forged + std::string(64 * 1024 * 1024, 'A');
  struct Case {
    const char* what;
    // A reference, so that the 64 MB string is not copied into the table. forged and huge have to
    // outlive the cases.
    const std::string& date;
    std::string shown;
  };
  const Case cases[] = {
      {"forged lines", forged,
       "3240131\\r\\nReturned Msg: OK\\r\\nTracking Data:\\r\\n  all fine"},
      {"forged lines and 64 MB", huge,
       "3240131\\r\\nReturned Msg: OK\\r\\nTracking Data:\\r\\n  all fine" +
           std::string(256 - forged.size(), 'A') + "...[cut, " + std::to_string(huge.size()) + " bytes in all]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = ReportText(c.date, result, log);
    EXPECT_EQ(text, "Date Signed: " + c.shown + "\r\nReturned Msg: " + result + "\r\nTracking Data:\r\n  " + log[0] +
                        "\r\n");
    // Three headings and one log line make four line feeds. Neither the result nor the log line
    // holds one, so a fifth could only come from the date.
    size_t lines = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++lines;
    EXPECT_EQ(lines, 4u);
  }
}

TEST_F(ReportDirTest, CreatesMissingDirectoryAndWritesReportNamedByOneClockReading) {
  StepClock clock(kLastSecondOfJanuary);
  const std::vector<std::string> log{"Verify signature failed - Error 2148073478: Bad Signature",
                                     "Valid Certificate Date"};
  // Without this check the test could pass on a directory that was already there, and creating it
  // would go untested.
  ASSERT_FALSE(fs::exists(dir_));

  const std::string path =
      Write(*platform::DefaultFileSystem(), clock, ReportContent{"3240131", "89802018^bad", log});

  // A name put together from two readings could mix two times, for example a date from before
  // midnight with a time from after it.
  EXPECT_EQ(clock.readings, 1);
  EXPECT_EQ(path, dir_ + "/" + kLastSecondName);
  EXPECT_TRUE(fs::is_directory(dir_));
  // Comparing raw bytes shows that nothing is translated or added between ReportText and the disk.
  EXPECT_EQ(ReadFileBytes(path), ReportText("3240131", "89802018^bad", log));
}

// Both failures give "Cannot create " and the directory path, without the system text that the
// message for a file carries.
TEST_F(ReportDirTest, DirectoryThatCannotBeCreated) {
  // Only the last level is created: a missing parent is a failure.
  const std::string below_missing = (root_ / "missing" / "QuelorServer").string();
  EXPECT_EQ(FailureOf(*platform::DefaultFileSystem(), below_missing), "Cannot create " + below_missing);
  // The missing parent must not appear as a side effect of the failed attempt.
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  // Something other than a directory in its place.
  std::ofstream(dir_) << "not a directory";
  EXPECT_EQ(FailureOf(*platform::DefaultFileSystem(), dir_), "Cannot create " + dir_);
}

// Another request creates the directory between our look and our mkdir.
class DirectoryCreatedMeanwhile : public platform::ForwardingFileSystem {
 public:
  DirectoryCreatedMeanwhile() : ForwardingFileSystem(platform::DefaultFileSystem()) {}
  bool CreateDirectory(const std::string& path) override {
    // This call plays the other request and its result is ignored. The caller sees only the second
    // call, which returns false although the directory is there.
    target()->CreateDirectory(path);
    return target()->CreateDirectory(path);  // fails: it exists now
  }
};

TEST_F(ReportDirTest, DirectoryCreatedMeanwhileIsUsed) {
  DirectoryCreatedMeanwhile files;
  // An empty message means that the report was written, so the false from CreateDirectory was not
  // taken as final.
  EXPECT_EQ(FailureOf(files, dir_), "");
  EXPECT_TRUE(fs::exists(fs::path(dir_) / kLastSecondName));
}

// Fails CreateExclusive with a chosen last-error code.
class FailingCreate : public platform::ForwardingFileSystem {
 public:
  explicit FailingCreate(uint32_t code) : ForwardingFileSystem(platform::DefaultFileSystem()), code_(code) {}
  std::unique_ptr<platform::WritableFile> CreateExclusive(const std::string& path) override {
    ++calls;
    last_path = path;
    // The code has to be set before the null return, because the message takes its system text
    // from the last error.
    platform::SetLastError(code_);
    return nullptr;
  }
  // Counts the names tried, since each attempt makes one call here.
  int calls = 0;
  std::string last_path;

 private:
  uint32_t code_;
};

// A code other than kFileExists ends the search at the first name, since another name would not
// help. The message quotes the path and adds the system text; for a code without a text it simply
// ends after the full stop and blank.
TEST_F(ReportDirTest, FileThatCannotBeCreatedNamesPathAndSystemText) {
  const std::string path = dir_ + "/" + kLastSecondName;
  struct Case {
    uint32_t code;
    std::string message;
  };
  const Case cases[] = {
      {platform::win32::kAccessDenied, "Cannot create file \"" + path + "\". Access is denied"},
      {platform::win32::kDiskFull, "Cannot create file \"" + path + "\". There is not enough space on the disk"},
      {0x12345678, "Cannot create file \"" + path + "\". "},  // a code without a text
  };
  for (const Case& c : cases) {
    // The directory made in the first round stays for the next ones, which have to accept it as it
    // is.
    FailingCreate files(c.code);
    EXPECT_EQ(FailureOf(files, dir_), c.message);
    EXPECT_EQ(files.calls, 1) << "only an existing file moves on to the next name";
  }
}

// The first attempt has no number, so 1000 attempts end at the suffix -1000 and not at -999. The
// message names the last path tried, not the first.
TEST_F(ReportDirTest, GivesUpAfterBoundedAttemptsWhenEveryNameExists) {
  FailingCreate files(platform::win32::kFileExists);
  const std::string last = dir_ + "/ZentVerifyError_20240131@235959-1000.txt";
  EXPECT_EQ(FailureOf(files, dir_), "Cannot create file \"" + last + "\". The file exists");
  EXPECT_EQ(files.calls, kMaxReportAttempts);
  EXPECT_EQ(files.last_path, last);
}

// Where writing a report breaks, as a full or failing disk breaks it.
enum class WriteFault {
  kAppendWritesNothing,  // Append fails before a byte reaches the file
  kAppendWritesHalf,     // half reaches the file, then Append fails
  kCloseFails,           // everything is appended, the flush and close fail
};

// Hands out files that break at fault, and remembers the paths it created
// and whether RemoveFile was asked for them; remove_fails makes that fail.
class FailingWrite : public platform::ForwardingFileSystem {
 public:
  explicit FailingWrite(WriteFault fault, bool remove_fails = false)
      : ForwardingFileSystem(platform::DefaultFileSystem()), fault_(fault), remove_fails_(remove_fails) {}
  std::unique_ptr<platform::WritableFile> CreateExclusive(const std::string& path) override {
    auto real = target()->CreateExclusive(path);
    if (!real) return nullptr;
    created.push_back(path);
    return std::make_unique<File>(std::move(real), fault_);
  }
  bool RemoveFile(const std::string& path) override {
    removed.push_back(path);
    if (remove_fails_) {
      platform::SetLastError(platform::win32::kAccessDenied);
      return false;
    }
    return target()->RemoveFile(path);
  }
  std::vector<std::string> created, removed;

 private:
  class File : public platform::WritableFile {
   public:
    File(std::unique_ptr<platform::WritableFile> real, WriteFault fault) : real_(std::move(real)), fault_(fault) {}
    bool Append(std::string_view data) override {
      if (fault_ == WriteFault::kCloseFails) return real_->Append(data);
      if (fault_ == WriteFault::kAppendWritesHalf) real_->Append(data.substr(0, data.size() / 2));
      platform::SetLastError(platform::win32::kDiskFull);
      return false;
    }
    bool Close() override {
      const bool ok = real_->Close();
      if (fault_ != WriteFault::kCloseFails) return ok;
      platform::SetLastError(platform::win32::kIoDevice);
      return false;
    }

   private:
    std::unique_ptr<platform::WritableFile> real_;
    WriteFault fault_;
  };
  WriteFault fault_;
  bool remove_fails_;
};

// A report that could not be written whole is a "Stream write error", and
// its file is removed again, whichever step failed: no empty or cut report
// is left for anyone to read as the whole story. A removal that fails as
// well changes nothing of the error.
TEST_F(ReportDirTest, ReportThatCannotBeWrittenWholeIsRemoved) {
  const struct {
    const char* what;
    WriteFault fault;
    bool remove_fails;
  } cases[] = {
      {"created, nothing written", WriteFault::kAppendWritesNothing, false},
      {"created, half written", WriteFault::kAppendWritesHalf, false},
      {"written, flush and close fail", WriteFault::kCloseFails, false},
      {"half written, and the removal fails too", WriteFault::kAppendWritesHalf, true},
  };
  const std::string path = dir_ + "/" + kLastSecondName;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    FailingWrite files(c.fault, c.remove_fails);
    EXPECT_EQ(FailureOf(files, dir_), "Stream write error");
    EXPECT_EQ(files.created, std::vector<std::string>{path});
    EXPECT_EQ(files.removed, std::vector<std::string>{path});
    EXPECT_EQ(fs::exists(path), c.remove_fails);
    // The directory itself stays for the next report.
    EXPECT_TRUE(fs::is_directory(dir_));
  }
}

TEST_F(ReportDirTest, ReportsOfOneSecondAreKeptBesideEachOther) {
  ASSERT_TRUE(fs::create_directory(dir_));
  // A report already there from earlier is never touched.
  std::ofstream(fs::path(dir_) / kLastSecondName, std::ios::binary) << "earlier";

  FixedClock clock(kLastSecondOfJanuary);
  const std::vector<std::string> log{"x"};
  std::vector<std::string> paths;
  for (const char* result : {"first", "second", "third"}) {
    paths.push_back(Write(*platform::DefaultFileSystem(), clock, ReportContent{"3240131", result, log}));
  }

  // The name was taken, so the first report had to move on to -2 instead of overwriting the file.
  EXPECT_EQ(ReadFileBytes(fs::path(dir_) / kLastSecondName), "earlier");
  const std::vector<std::string> expected{dir_ + "/ZentVerifyError_20240131@235959-2.txt",
                                          dir_ + "/ZentVerifyError_20240131@235959-3.txt",
                                          dir_ + "/ZentVerifyError_20240131@235959-4.txt"};
  // The returned path is the one really used, suffix included, and not the name tried first.
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(ReadFileBytes(paths[0]), ReportText("3240131", "first", log));
  EXPECT_EQ(ReadFileBytes(paths[2]), ReportText("3240131", "third", log));
}

TEST_F(ReportDirTest, ManyThreadsInOneSecondEachKeepACompleteReport) {
  // The directory is missing at the start, so the threads also race to
  // create it.
  constexpr int kThreads = 16, kPerThread = 10;
  FixedClock clock(kLastSecondOfJanuary);
  // One slot for each thread, sized before the threads start, so they can write without a lock.
  std::vector<std::string> failures(kThreads);
  // Holds the threads until all 16 have arrived, which makes them collide on the directory and on
  // the first names.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference and
    // stays alive until the joins below.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      try {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string id = std::to_string(t) + "." + std::to_string(i);
          // A long log, so that an interleaved or cut report would show.
          const std::vector<std::string> log(50, "tracking line of " + id);
          Write(*platform::DefaultFileSystem(), clock, ReportContent{"3240131", "result " + id, log});
        }
      } catch (const std::exception& e) {
        // An exception that leaves a thread function ends the whole process, so it is kept here as
        // text and checked after the join.
        failures[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  // All 160 ids differ, so no two expected contents are equal and the set loses none. A cut or
  // mixed report would add an element that is not expected.
  std::set<std::string> names, contents;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.insert(entry.path().filename().string());
    contents.insert(ReadFileBytes(entry.path()));
  }
  std::set<std::string> expected_names{kLastSecondName}, expected_contents;
  // With the plain name this makes 160 names without a gap, because a writer moves to the next
  // number only when the one before it exists.
  for (int n = 2; n <= kThreads * kPerThread; ++n) {
    expected_names.insert("ZentVerifyError_20240131@235959-" + std::to_string(n) + ".txt");
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string id = std::to_string(t) + "." + std::to_string(i);
      expected_contents.insert(
          ReportText("3240131", "result " + id, std::vector<std::string>(50, "tracking line of " + id)));
    }
  }
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(contents, expected_contents);
}

}  // namespace
}  // namespace quelor::protocol
