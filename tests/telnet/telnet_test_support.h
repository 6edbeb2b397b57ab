// Helpers shared by the telnet tests: a connection entry, the send ring that collects the
// negotiation answers, the window size the core reports, and hex dumps for readable failures.
#ifndef TESTS_TELNET_TEST_SUPPORT_H
#define TESTS_TELNET_TEST_SUPPORT_H

#include <cstdio>
#include <cstring>
#include <string>

#include "quillex/conn_internal.h"
#include "quillex/telnet_io.h"

inline std::string operator""_b(const char *s, size_t n) { return std::string(s, n); }

inline std::string hex(const std::string &s)
{
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

using test_entry = bbs_entry;

inline test_entry make_entry(const char *terminal_type)
{
  test_entry e;
  std::memset(&e, 0, sizeof e);
  e.connection_type = 3;
  e.hidepopups = 1;
  std::snprintf(e.term_override, sizeof e.term_override, "%s", terminal_type);
  return e;
}

inline void set_window_size(int width, int height)
{
  g_term_width = width;
  g_term_height = height;
}

inline bool open_answer_ring() { return create_conn_buf(&conn_outbuf, 16384) != nullptr; }
inline void close_answer_ring() { destroy_conn_buf(&conn_outbuf); }

// Everything queued for the peer since the last call.
inline std::string take_answers()
{
  std::string s;
  uint8_t chunk[4096];
  std::lock_guard<std::mutex> guard(conn_outbuf.mutex);
  size_t n;
  while ((n = conn_buf_get(&conn_outbuf, chunk, sizeof chunk)) > 0)
    s.append(reinterpret_cast<char *>(chunk), n);
  return s;
}

#endif
