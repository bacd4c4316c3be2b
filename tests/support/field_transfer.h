// The bytes a client sends for a field transfer, written out by hand for the
// tests (independent of the client library's and the service's own code).
#pragma once

#include <cstdio>
#include <string>

namespace quelor::testing {

// The three fields in chunks of at most 999 bytes, each chunk behind its
// three-digit length, a zero length between two fields and "-10" at the end.
inline std::string FieldTransfer(const std::string& content, const std::string& signature,
                                 const std::string& date) {
  std::string out;
  for (const std::string* field : {&content, &signature, &date}) {
    for (size_t at = 0; at < field->size(); at += 999) {
      const std::string chunk = field->substr(at, 999);
      char length[8];
      std::snprintf(length, sizeof length, "%03zu", chunk.size());
      out += length + chunk;
    }
    if (field != &date) out += "000";
  }
  return out + "-10";
}

}  // namespace quelor::testing
