// A connection for fuzz targets: delivers a byte stream in pieces of a chosen
// size, discards what is sent, and reports the peer closing at the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/os/tcp.h"

namespace quelor::fuzz {

class StreamConnection : public platform::Connection {
 public:
  StreamConnection(std::string_view input, size_t piece) : input_(input), piece_(piece == 0 ? 1 : piece) {}

  ptrdiff_t Receive(char* buf, size_t cap) override {
    if (closed_) return -1;
    if (input_.empty()) return 0;
    size_t n = std::min({cap, piece_, input_.size()});
    std::memcpy(buf, input_.data(), n);
    input_.remove_prefix(n);
    return static_cast<ptrdiff_t>(n);
  }
  bool Send(std::string_view data) override {
    if (closed_) return false;
    sent.append(data);
    return true;
  }
  bool Connected() const override { return !closed_; }
  void Close() override { closed_ = true; }
  std::string PeerName() const override { return "127.0.0.1:0"; }

  std::string sent;

 private:
  std::string_view input_;
  size_t piece_;
  bool closed_ = false;
};

}  // namespace quelor::fuzz
