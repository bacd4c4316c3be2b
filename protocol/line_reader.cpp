#include "protocol/line_reader.h"

#include <algorithm>
#include <cstring>

namespace quelor::protocol {

namespace {

// Size of the receive storage. A line fails once more than kMaxLineLength
// bytes are unread without an LF, so the storage never has to grow.
constexpr size_t kStorageSize = 64 * 1024;
static_assert(kStorageSize > LineReader::kMaxLineLength + 1);

}  // namespace

LineReader::LineReader(platform::Connection& conn) : conn_(conn) {}

void LineReader::Fill() {
  // The peer may be waiting for what was written before it sends more.
  Flush();
  if (!buf_) buf_.reset(new char[kStorageSize]);
  // Keep only the unread bytes, at the front, so the rest is free to receive.
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // The line limit keeps fewer than kStorageSize bytes unread, so there is
  // always room behind them.
  ptrdiff_t got = conn_.Receive(buf_.get() + end_, kStorageSize - end_);
  if (got == 0) throw ConnectionLost("connection closed by the peer");
  if (got < 0) throw ConnectionLost("connection lost");
  end_ += static_cast<size_t>(got);
}

std::string LineReader::ReadLine() {
  size_t scanned = 0;  // unread bytes already known to hold no LF
  for (;;) {
    const char* start = buf_.get() + start_;
    const size_t avail = end_ - start_;
    const void* lf = avail > scanned ? std::memchr(start + scanned, '\n', avail - scanned) : nullptr;
    if (lf != nullptr) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - start);
      if (len > kMaxLineLength) throw LineTooLong("line too long");
      std::string line(start, len);
      start_ += len + 1;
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
    if (start_ == end_) Fill();
    const size_t take = std::min(n, end_ - start_);
    out.append(buf_.get() + start_, take);
    start_ += take;
    n -= take;
  }
}

void LineReader::Skip(size_t n) {
  while (n > 0) {
    if (start_ == end_) Fill();
    const size_t take = std::min(n, end_ - start_);
    start_ += take;
    n -= take;
  }
}

void LineReader::WriteLine(std::string_view text) {
  out_.append(text);
  out_.append("\r\n");
  FlushIfFull();
}

void LineReader::Write(std::string_view text) {
  out_.append(text);
  FlushIfFull();
}

void LineReader::FlushIfFull() {
  if (out_.size() >= kFlushBytes) Flush();
}

void LineReader::Flush() {
  if (out_.empty()) return;
  const bool sent = conn_.Send(out_);
  out_.clear();
  // A large answer does not keep its storage for the rest of the session.
  if (out_.capacity() > kFlushBytes) out_.shrink_to_fit();
  if (!sent) throw ConnectionLost("write failed");
}

void LineReader::Disconnect() {
  bool sent = true;
  try {
    Flush();
  } catch (const ConnectionLost&) {
    sent = false;
  }
  conn_.Close();
  if (!sent) throw ConnectionLost("write failed");
}

}  // namespace quelor::protocol
