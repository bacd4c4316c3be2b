#include "platform/openssl/pem_blocks.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/openssl/openssl_ptr.h"

namespace quelor::platform::ossl {

std::vector<PemBlock> ReadPemBlocks(std::string_view text, bool* clean_end) {
  std::vector<PemBlock> blocks;
  if (clean_end != nullptr) *clean_end = false;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  ERR_set_mark();
  for (;;) {
    char* name_raw = nullptr;
    char* header_raw = nullptr;
    unsigned char* data_raw = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &len) != 1) break;
    OpenSslMemoryPtr<char> name(name_raw), header(header_raw);
    OpenSslMemoryPtr<unsigned char> data(data_raw);
    blocks.push_back({name.get(), std::string(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(len))});
  }
  const unsigned long err = ERR_peek_last_error();
  if (clean_end != nullptr) {
    *clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  }
  ERR_pop_to_mark();
  return blocks;
}

}  // namespace quelor::platform::ossl
