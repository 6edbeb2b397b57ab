// The SSH key installation: after a login, a thread opens an SFTP channel on the same session,
// reads the remote ".ssh/authorized_keys" and appends the client's public key unless a line of
// the file already holds it. The terminal connection is never affected by its failures.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "quillex/conn_internal.h"
#include "quillex/crypt_session.h"
#include "quillex/sftp.h"
#include "quillex/ssh_internal.h"

using namespace qxcrypt;

namespace {

constexpr int k_tries = 500; // 10 ms apart: 5 s
constexpr uint32_t k_piece = 1024;
// A line longer than this is not an authorized key; reading stops rather than hold it.
constexpr size_t k_max_line = 1u << 20;

void sleep_10ms() { usleep(10000); }

// With ssh_mutex held: selects the channel and reads one of its values; 0 when that fails.
int channel_value(int channel, int attribute) {
    const int session = ssh_session.load();
    int value = 0;
    if (cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, channel) != CRYPT_OK ||
        cryptGetAttribute(session, attribute, &value) != CRYPT_OK)
        return 0;
    return value;
}

bool wait_channel_active(int channel) {
    for (int i = 0; i < k_tries && !conn_terminating(); ++i) {
        {
            std::lock_guard<std::mutex> guard(ssh_mutex);
            if (channel_value(channel, CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE) != 0)
                return true;
        }
        sleep_10ms();
    }
    return false;
}

// Declares and opens the SFTP channel; its number, or -1 (failures reported as the installation
// says: set-up errors shown, the rest silent).
int open_sftp_channel() {
    const int session = ssh_session.load();
    const char *action = nullptr;
    int rc = CRYPT_OK, channel = -1;
    bool opened = false;
    {
        std::lock_guard<std::mutex> tx(ssh_tx_mutex);
        std::lock_guard<std::mutex> guard(ssh_mutex);
        ssh_flush_locked();
        if ((rc = cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, CRYPT_UNUSED)) != CRYPT_OK)
            action = "setting new channel";
        else if ((rc = cryptSetAttributeString(session, CRYPT_SESSINFO_SSH_CHANNEL_TYPE,
                                               "subsystem", 9)) != CRYPT_OK)
            action = "setting channel type";
        else if ((rc = cryptSetAttributeString(session, CRYPT_SESSINFO_SSH_CHANNEL_ARG1, "sftp",
                                               4)) != CRYPT_OK)
            action = "setting subsystem";
        else if ((rc = cryptGetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL, &channel)) !=
                     CRYPT_OK ||
                 channel == -1)
            action = "getting new channel";
        if (action == nullptr) {
            int live = 0;
            if (cryptGetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL_LIVE, &live) != CRYPT_OK ||
                live == 0) {
                cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE, 0);
                return -1;
            }
            rc = cryptSetAttribute(session, CRYPT_SESSINFO_SSH_CHANNEL_ACTIVE, 1);
            opened = rc == CRYPT_OK || rc == CRYPT_ENVELOPE_RESOURCE;
        }
    }
    if (action != nullptr) {
        cryptlib_error_message(rc == CRYPT_OK ? CRYPT_ERROR_NOTFOUND : rc, action);
        return -1;
    }
    // A server that refuses the subsystem leaves the terminal as it was.
    if (!opened || !wait_channel_active(channel)) {
        close_sftp_channel(channel);
        return -1;
    }
    return channel;
}

// Reads the file line by line; true when a line holds the key. *status is the status code of
// the read that ended the scan (SSH_FX_EOF at the end of the file).
bool key_present(sftpc_state *state, const sftp_str *handle, const char *key_text, uint32_t *status,
                 bool *ends_with_line_end) {
    std::string buffer;
    uint64_t offset = 0;
    *status = SSH_FX_FAILURE;
    *ends_with_line_end = true;
    while (!conn_terminating()) {
        sftp_str *data = nullptr;
        if (!sftpc_read(state, handle, offset, k_piece, &data)) {
            *status = sftpc_get_err(state);
            break;
        }
        offset += data->len;
        buffer.append(data->c_str, data->len);
        if (data->len != 0)
            *ends_with_line_end =
                data->c_str[data->len - 1] == '\n' || data->c_str[data->len - 1] == '\r';
        free_sftp_str(data);
        for (size_t end; (end = buffer.find_first_of("\r\n")) != std::string::npos;) {
            if (std::string_view(buffer).substr(0, end).find(key_text) != std::string_view::npos)
                return true;
            size_t next = buffer.find_first_not_of("\r\n", end);
            buffer.erase(0, next == std::string::npos ? buffer.size() : next);
        }
        if (buffer.size() > k_max_line)
            return false;
    }
    // The last line may have no line end; it counts all the same.
    return *status == SSH_FX_EOF && buffer.find(key_text) != std::string::npos;
}

bool sftp_send(uint8_t *data, size_t length, void *) {
    if (length == 0)
        return true;
    const int session = ssh_session.load();
    size_t sent = 0;
    std::lock_guard<std::mutex> tx(ssh_tx_mutex);
    while (sent < length && !conn_terminating()) {
        int rc = CRYPT_OK, done = 0;
        {
            std::lock_guard<std::mutex> guard(ssh_mutex);
            ssh_flush_locked();
            const int channel = sftp_channel.load();
            if (g_has_channel_api.load() &&
                (channel == -1 || channel_value(channel, CRYPT_SESSINFO_SSH_CHANNEL_LIVE) == 0))
                return false; // the channel has ended: this request cannot be answered
            rc = cryptPushData(session, data + sent, static_cast<int>(length - sent), &done);
        }
        if (rc == CRYPT_OK) {
            sent += static_cast<size_t>(done);
            if (done == 0)
                usleep(1000); // the peer's window is closed for now
            continue;
        }
        if (rc == CRYPT_ERROR_COMPLETE || rc == CRYPT_ERROR_WRITE) {
            conn_set_terminate();
            std::lock_guard<std::mutex> guard(ssh_mutex);
            ssh_flush_locked();
            int sock = ssh_sock.load();
            if (sock != -1)
                shutdown(sock, SHUT_RDWR);
        } else if (rc != CRYPT_ERROR_NOTFOUND && !conn_terminating()) {
            cryptlib_error_message(rc, "sending sftp data");
        }
        break;
    }
    return sent == length;
}

void install(const char *key_text) {
    if (!g_has_channel_api.load() || key_text == nullptr)
        return;
    if (!wait_channel_active(ssh_channel.load()))
        return;
    const int channel = open_sftp_channel();
    if (channel == -1)
        return;
    for (int i = 0; i < 100 && !conn_terminating(); ++i)
        sleep_10ms();
    sftpc_state *state = sftpc_begin(sftp_send, nullptr);
    {
        std::lock_guard<std::mutex> tx(ssh_tx_mutex);
        std::lock_guard<std::mutex> guard(ssh_mutex);
        if (state == nullptr || conn_terminating() ||
            channel_value(channel, CRYPT_SESSINFO_SSH_CHANNEL_LIVE) == 0) {
            sftpc_end(state);
            state = nullptr;
        } else {
            // The client exists before the channel is published: the input thread hands the
            // channel's bytes to it from then on.
            sftpc_end(sftp_state.exchange(state));
            sftp_channel.store(channel);
        }
    }
    if (state == nullptr) {
        close_sftp_channel(channel);
        return;
    }
    sftp_str *handle = nullptr;
    if (sftpc_init(state) &&
        sftpc_open(state, ".ssh/authorized_keys",
                   SSH_FXF_READ | SSH_FXF_WRITE | SSH_FXF_APPEND | SSH_FXF_CREAT, nullptr,
                   &handle)) {
        uint32_t status = SSH_FX_OK;
        bool line_end = true;
        if (!key_present(state, handle, key_text, &status, &line_end) && status == SSH_FX_EOF &&
            !conn_terminating()) {
            // The server appends (the file is open for appending). A last line without its line
            // end gets one first, or the key would be glued to it.
            bool ok = true;
            if (!line_end) {
                sftp_str *newline = sftp_strdup("\n");
                ok = newline != nullptr && sftpc_write(state, handle, 0, newline);
                free_sftp_str(newline);
            }
            sftp_str *line =
                ok ? sftp_asprintf("ssh-rsa %s Added by Quillex\n", key_text) : nullptr;
            if (line != nullptr)
                sftpc_write(state, handle, 0, line);
            free_sftp_str(line);
        }
        sftpc_close(state, &handle);
        free_sftp_str(handle);
    }
    sftpc_finish(state);
    close_sftp_channel(channel);
}

} // namespace

void add_public_key(void *arg) {
    char *key_text = static_cast<char *>(arg);
    install(key_text);
    free(key_text);
    pubkey_thread_running.store(false);
}
