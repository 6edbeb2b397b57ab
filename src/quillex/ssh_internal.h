// State the SSH connector (ssh.cc) shares with its key installation (ssh_pubkey.cc). One
// connection at a time: these are process-wide. The numbers are handles of the crypto layer
// (crypt_session.h); -1 means none.
#ifndef QX_QUILLEX_SSH_INTERNAL_H
#define QX_QUILLEX_SSH_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <mutex>

struct sftpc_state;

extern std::atomic<int32_t> ssh_session; // crypto-layer session
extern std::atomic<int32_t> ssh_sock;
extern std::atomic<int32_t> ssh_channel;  // terminal channel
extern std::atomic<int32_t> sftp_channel; // the key installation's channel
extern std::atomic<sftpc_state *> sftp_state;
// ssh_mutex guards every call on the session; ssh_tx_mutex serialises the writers (terminal
// output, SFTP sends, channel creation) and is taken first. Both live for the whole process.
extern std::mutex ssh_mutex;
extern std::mutex ssh_tx_mutex;
extern std::atomic<bool> pubkey_thread_running;
extern std::atomic<bool> g_has_channel_api;

// Settings a host may change before a connect: the key file's pass phrase, and the credentials
// of the blank login (ssh_blank_login).
extern char ssh_key_passphrase[129];
extern char ssh_blank_user[31];
extern char ssh_blank_password[129];

// Shows a crypto-layer failure: "Error %d %s" and the session's error text.
void cryptlib_error_message(int code, const char *action);
// With ssh_mutex held: a flush; a lost connection sets terminate and shuts the socket down.
// Returns the flush's result.
int ssh_flush_locked();
// Under ssh_mutex, closes the given channel and sftp_channel, then finishes the SFTP client.
void close_sftp_channel(int channel);
// The key installation thread; takes ownership of the key text (malloc'd, may be NULL).
void add_public_key(void *key_text);

#endif
