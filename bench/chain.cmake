# Revocation answers per second from the cache, and chain checks per second
# through the chain engine against plain X509_verify_cert; a plain executable
# that prints its figures.
add_executable(chain_bench ${CMAKE_CURRENT_LIST_DIR}/chain_bench.cpp)
target_link_libraries(chain_bench PRIVATE quelor_platform_crypto)
target_compile_definitions(chain_bench PRIVATE QUELOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
