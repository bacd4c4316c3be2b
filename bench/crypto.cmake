# Hashing and message-check throughput of the OpenSSL CryptoApi against plain
# OpenSSL; a plain executable that prints its figures.
add_executable(crypto_bench ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp)
target_link_libraries(crypto_bench PRIVATE quelor_platform_crypto)
target_compile_definitions(crypto_bench PRIVATE QUELOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
