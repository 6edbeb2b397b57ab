// The TLS client session of the crypto layer.
#include "quillex/crypt_session.h"

namespace qxcrypt::detail {

// Telnet over TLS and secure WebSocket are not built yet: a TLS session cannot be created
// (cryptCreateSession answers CRYPT_ERROR_NOTAVAIL).
std::unique_ptr<session_backend> make_tls_session() { return nullptr; }

} // namespace qxcrypt::detail
