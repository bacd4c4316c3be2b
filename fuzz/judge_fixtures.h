// The fixtures the OCSP and CRL judge targets judge against: the rows of
// tests/data/judges/cases.txt of one kind (ocsp or crl), each with its issuer,
// its certificate, its request (when it names one) and its judging time,
// loaded once per process. The file a row judges is not loaded: the input
// takes its place (fuzz/make_corpus.py seeds each row with its own file).
//
// Input layout of both targets: byte 0 selects the row, (byte 0 & 0x3F)
// modulo the number of rows of the kind, in the order of cases.txt; bit 7
// means what the target says. The rest is the DER judged. Bit 6 set selects
// the re-signing mode instead, whose layout resign_pki.h gives.
#pragma once

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/openssl/openssl_ptr.h"

namespace quelor::fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline const std::string kJudgesDir = QUELOR_SOURCE_DIR "/tests/data/judges/";

inline std::string ReadJudgeFile(const std::string& name) {
  std::ifstream in(kJudgesDir + name, std::ios::binary);
  Check(static_cast<bool>(in));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline platform::ossl::X509Ptr LoadJudgeCert(const std::string& name) {
  const std::string pem = ReadJudgeFile(name);
  platform::ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  platform::ossl::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  Check(cert != nullptr);
  return cert;
}

// One row of cases.txt, as far as the targets use it.
struct JudgeRow {
  std::string file, issuer, cert, request;  // request: "-" for none
  time_t now = 0;
};

struct JudgeRows {
  time_t slack = 0;
  std::vector<JudgeRow> rows;
};

// The rows of kind, in the order of cases.txt; aborts when there are none.
inline JudgeRows ReadJudgeRows(const std::string& kind) {
  std::istringstream in(ReadJudgeFile("cases.txt"));
  JudgeRows out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, row_kind;
    if (!(words >> name) || name[0] == '#') continue;
    if (name == "slack") {
      long long slack = 0;
      Check(static_cast<bool>(words >> slack));
      out.slack = static_cast<time_t>(slack);
      continue;
    }
    JudgeRow row;
    long long now = 0;
    Check(static_cast<bool>(words >> row_kind >> row.file >> row.issuer >> row.cert >> row.request >> now));
    row.now = static_cast<time_t>(now);
    if (row_kind == kind) out.rows.push_back(row);
  }
  Check(!out.rows.empty());
  return out;
}

// The row an input selects, and whether it sets bit 7.
inline size_t SelectedRow(uint8_t selector, size_t rows) { return (selector & 0x3Fu) % rows; }
inline bool HighBit(uint8_t selector) { return (selector & 0x80u) != 0; }

// The judges leave the thread's OpenSSL error queue as they found it: an
// error queued before stays, alone. Mark before judging; AsFound after.
constexpr int kQueueMark = 77;
inline void MarkErrorQueue() {
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, kQueueMark);
}
inline bool ErrorQueueAsFound() {
  const unsigned long first = ERR_get_error();
  const bool ok = ERR_GET_LIB(first) == ERR_LIB_USER && ERR_GET_REASON(first) == kQueueMark && ERR_get_error() == 0;
  ERR_clear_error();
  return ok;
}

// Whether t says the time when (whole seconds, as the judges read times).
inline bool SameTime(time_t when, const ASN1_TIME* t) {
  platform::ossl::OsslPtr<ASN1_TIME, ASN1_TIME_free> at(ASN1_TIME_set(nullptr, when));
  Check(at != nullptr);
  return t != nullptr && ASN1_TIME_compare(at.get(), t) == 0;
}

// Whether the verdict's window holds now (this update at most slack after
// now, next update, when named, after now) and is the one t says.
inline bool TimesAsSaid(time_t issued, time_t expires, const ASN1_TIME* this_update, const ASN1_TIME* next_update,
                        time_t now, time_t slack) {
  if (!SameTime(issued, this_update) || issued > now + slack) return false;
  if (next_update == nullptr) return expires == 0;
  return SameTime(expires, next_update) && expires > now;
}

}  // namespace quelor::fuzz
