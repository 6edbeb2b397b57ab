// The connection record and the terminal size: process-wide values owned by the bridge.
#include "bridge/bridge_internal.h"

extern "C" {
QX_EXPORT bbs_entry g_bbs_config;
QX_EXPORT std::atomic<int32_t> g_term_width{80};
QX_EXPORT std::atomic<int32_t> g_term_height{24};
}
