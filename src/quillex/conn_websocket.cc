// WebSocket, plain and secure: connect and close operations.
#include "quillex/conn_internal.h"

// WebSocket is not built yet: its entries are refused the way an unsupported type is. Nothing is
// ever opened, so closing has nothing to release.
int websocket_connect(bbs_entry *entry) { return conn_refuse_type(entry->connection_type); }

int websocket_close(void) { return 0; }

void (*websocket_log_cb)(const char *line) = nullptr;
