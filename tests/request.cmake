# The verification request and the error report.
quelor_add_test(request_error_report_test
  SOURCES request_error_report_test.cpp
  LIBS quelor_protocol)
