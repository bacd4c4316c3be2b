# The revocation and chain checks of the signer certificate.
target_sources(quelor_verify PRIVATE ${CMAKE_CURRENT_LIST_DIR}/chain_check.cpp)
