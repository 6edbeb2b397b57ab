// Telnet: connect operation and the binary-mode operations of the telnet family.
#include "quillex/conn_internal.h"

// Telnet negotiation is not built yet: a telnet entry is refused the way an unsupported type is,
// and the binary-mode operations have nothing to negotiate.
int telnet_connect(bbs_entry *) { return conn_refuse_type(CONN_TYPE_TELNET); }

void telnet_binary_mode_on(void) {}

void telnet_binary_mode_off(void) {}
