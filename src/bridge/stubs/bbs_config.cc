// The connection record and the terminal size: process-wide values the bridge fills and the
// connection layer and the services read.
#include "bridge/stubs/stubs.h"

extern "C" {
QX_EXPORT bbs_entry g_bbs_config;
QX_EXPORT std::atomic<int32_t> g_term_width{80};
QX_EXPORT std::atomic<int32_t> g_term_height{24};
}
