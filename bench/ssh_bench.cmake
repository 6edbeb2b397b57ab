# The SSH benchmark runs the tests' sshd peer.
target_sources(qxbench PRIVATE ${PROJECT_SOURCE_DIR}/tests/quillex/sshd_peer.cc)
target_include_directories(qxbench PRIVATE ${PROJECT_SOURCE_DIR}/tests/quillex ${PROJECT_SOURCE_DIR}/tests)
