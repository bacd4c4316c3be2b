# scripts/demo end to end with this build's executables: it passes only when
# the demo ends well and printed the reply "OK" for the signed letter and a
# "-1^" reply for the tampered copy.
add_test(NAME demo
  COMMAND bash -c [=[out=$("$0") || { printf '%s\n' "$out"; exit 1; }
printf '%s\n' "$out"
grep -qx 'OK' <<<"$out" || { echo 'demo test: no line "OK"'; exit 1; }
grep -q '^-1\^' <<<"$out" || { echo 'demo test: no "-1^" line'; exit 1; }]=]
    ${CMAKE_SOURCE_DIR}/scripts/demo)
set_tests_properties(demo PROPERTIES
  LABELS demo
  TIMEOUT 180
  ENVIRONMENT "QUELOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
