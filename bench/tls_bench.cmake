# The TLS and WebSocket benchmark makes its certificates as the tests do.
target_include_directories(qxbench PRIVATE ${PROJECT_SOURCE_DIR}/tests/quillex ${PROJECT_SOURCE_DIR}/tests)
