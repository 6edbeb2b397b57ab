// SSH: connect and close operations.
#include "quillex/conn_internal.h"

// SSH is not built yet: its entries are refused the way an unsupported type is. Nothing is ever
// opened, so closing has nothing to release.
int ssh_connect(bbs_entry *entry) { return conn_refuse_type(entry->connection_type); }

int ssh_close(void) { return 0; }

int32_t ssh_blank_login = 0;
int32_t ssh_offer_key = 1;

// No crypto library is linked until SSH is built: nothing to prepare.
void init_crypt(void) {}
