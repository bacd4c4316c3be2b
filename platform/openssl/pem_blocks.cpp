/*
 * Splits PEM text into typed, decoded blocks by calling OpenSSL's PEM reader until it fails, then
 * judges from the queued error whether that was the normal end or a broken block.
 */
#include "platform/openssl/pem_blocks.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/openssl/error_queue.h"
#include "platform/openssl/openssl_ptr.h"

namespace quelor::platform::ossl {

PemBlocks ReadPemBlocks(std::string_view text) {
  ErrorQueueScope quiet;
  PemBlocks read;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    read.end = Fail(PemFailure::kNoMemory);
    return read;
  }
  for (;;) {
    char* name_raw = nullptr;
    char* header_raw = nullptr;
    unsigned char* data_raw = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &len) != 1) break;
    OpenSslMemoryPtr<char> name(name_raw), header(header_raw);
    OpenSslMemoryPtr<unsigned char> data(data_raw);
    // The length is passed explicitly because DER may contain zero bytes.
    read.blocks.push_back(
        {name.get(), std::string(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(len))});
  }
  // The last error is the one that stopped the reading; "no start line"
  // means no further block begins.
  const unsigned long err = ERR_peek_last_error();
  // The error is read while quiet still lives, since its destructor drops it; blocks read before a
  // broken one stay in the result.
  if (ERR_GET_LIB(err) != ERR_LIB_PEM || ERR_GET_REASON(err) != PEM_R_NO_START_LINE) {
    const char* why = ERR_reason_error_string(err);
    read.end = Fail(PemFailure::kBrokenBlock, why != nullptr ? why : "");
  }
  return read;
}

}  // namespace quelor::platform::ossl
