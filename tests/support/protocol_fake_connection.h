// A scripted platform::Connection for protocol unit tests: input arrives in
// the pieces the test chooses, output is captured, and failures can be
// injected.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/last_error.h"
#include "platform/os/tcp.h"

namespace quelor::protocol::testing {

class FakeConnection : public platform::Connection {
 public:
  // What Receive reports once every piece has been delivered.
  enum class End { kPeerClosed, kBroken };

  explicit FakeConnection(std::vector<std::string> pieces, End end = End::kPeerClosed)
      : pieces_(std::move(pieces)), end_(end) {}

  // Every byte of input in its own piece.
  static std::vector<std::string> ByteByByte(std::string_view input) {
    std::vector<std::string> pieces;
    for (char c : input) pieces.emplace_back(1, c);
    return pieces;
  }

  ptrdiff_t Receive(char* buf, size_t cap) override {
    ++receive_calls;
    if (closed_) {
      platform::SetLastError(platform::win32::kWsaNotSocket);
      return -1;
    }
    if (next_ >= pieces_.size()) {
      connected_ = false;
      if (end_ == End::kPeerClosed) return 0;
      platform::SetLastError(platform::win32::kWsaConnReset);
      return -1;
    }
    const std::string& piece = pieces_[next_];
    size_t n = std::min(cap, piece.size() - offset_);
    std::memcpy(buf, piece.data() + offset_, n);
    offset_ += n;
    if (offset_ == piece.size()) {
      ++next_;
      offset_ = 0;
    }
    return static_cast<ptrdiff_t>(n);
  }

  bool Send(std::string_view data) override {
    if (closed_ || (fail_sends_after >= 0 && sends >= fail_sends_after)) {
      connected_ = false;
      platform::SetLastError(platform::win32::kWsaConnReset);
      return false;
    }
    ++sends;
    output.append(data);
    return true;
  }

  bool Connected() const override { return connected_ && !closed_; }
  void Close() override {
    closed_ = true;
    ++close_calls;
  }
  std::string PeerName() const override { return "127.0.0.1:0"; }

  // Pieces handed out completely so far.
  size_t pieces_delivered() const { return next_; }
  bool closed() const { return closed_; }

  std::string output;          // every byte sent, in order
  int sends = 0;               // successful sends
  int fail_sends_after = -1;   // sends after this many fail; -1: never
  int receive_calls = 0;
  int close_calls = 0;

 private:
  std::vector<std::string> pieces_;
  End end_;
  size_t next_ = 0;
  size_t offset_ = 0;
  bool connected_ = true;
  bool closed_ = false;
};

}  // namespace quelor::protocol::testing
