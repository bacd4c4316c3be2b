#include "protocol/line_reader.h"

#include <algorithm>
#include <cstring>

namespace quelor::protocol {

namespace {

// How much one receive asks for. Bounds the buffer: a line read never holds
// more than kMaxLineLength plus one receive before it fails.
constexpr size_t kReceiveSize = 64 * 1024;

}  // namespace

LineReader::LineReader(platform::Connection& conn) : conn_(conn) {}

void LineReader::Fill() {
  // Drop what has been read so that the buffer only holds unread bytes.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old_size = buf_.size();
  buf_.resize(old_size + kReceiveSize);
  ptrdiff_t got = conn_.Receive(buf_.data() + old_size, kReceiveSize);
  buf_.resize(old_size + (got > 0 ? static_cast<size_t>(got) : 0));
  if (got == 0) throw ConnectionLost("connection closed by the peer");
  if (got < 0) throw ConnectionLost("connection lost");
}

std::string LineReader::ReadLine() {
  size_t scanned = 0;  // unread bytes already known to hold no LF
  for (;;) {
    const char* start = buf_.data() + pos_;
    const size_t avail = buf_.size() - pos_;
    const void* lf = std::memchr(start + scanned, '\n', avail - scanned);
    if (lf != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - start);
      if (len > kMaxLineLength) throw LineTooLong("line too long");
      std::string line(start, len);
      pos_ += len + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (avail > kMaxLineLength) throw LineTooLong("line too long");
    scanned = avail;
    Fill();
  }
}

void LineReader::ReadExact(size_t n, std::string& out) {
  while (n > 0) {
    if (pos_ == buf_.size()) Fill();
    size_t take = std::min(n, buf_.size() - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
    n -= take;
  }
}

void LineReader::Skip(size_t n) {
  while (n > 0) {
    if (pos_ == buf_.size()) Fill();
    size_t take = std::min(n, buf_.size() - pos_);
    pos_ += take;
    n -= take;
  }
}

void LineReader::WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  if (!conn_.Send(line)) throw ConnectionLost("write failed");
}

void LineReader::Write(std::string_view text) {
  if (text.empty()) return;
  if (!conn_.Send(text)) throw ConnectionLost("write failed");
}

}  // namespace quelor::protocol
