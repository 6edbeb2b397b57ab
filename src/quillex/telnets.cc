// Telnet over TLS: connect and close operations.
#include "quillex/conn_internal.h"

// Telnet over TLS is not built yet: its entries are refused the way an unsupported type is.
// Nothing is ever opened, so closing has nothing to release.
int telnets_connect(bbs_entry *) { return conn_refuse_type(CONN_TYPE_TELNETS); }

int telnets_close(void) { return 0; }
