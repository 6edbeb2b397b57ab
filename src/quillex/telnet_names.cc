// Names of telnet commands and options, for log lines, and the small verb helpers that the
// negotiation uses to form its answers.
#include "quillex/telnet_io.h"

#include <cstdio>

extern "C" {

const char *const telnet_option_descriptions[TELNET_OPTION_NAME_COUNT] = {
    "Binary Transmission",
    "Echo",
    "Reconnection",
    "Suppress Go Ahead",
    "Approx Message Size Negotiation",
    "Status",
    "Timing Mark",
    "Remote Controlled Trans and Echo",
    "Output Line Width",
    "Output Page Size",
    "Output Carriage-Return Disposition",
    "Output Horizontal Tab Stops",
    "Output Horizontal Tab Disposition",
    "Output Formfeed Disposition",
    "Output Vertical Tab Stops",
    "Output Vertical Tab Disposition",
    "Output Linefeed Disposition",
    "Extended ASCII",
    "Logout",
    "Byte Macro",
    "Data Entry Terminal",
    "SUPDUP",
    "SUPDUP Output",
    "Send Location",
    "Terminal Type",
    "End of Record",
    "TACACS User Identification",
    "Output Marking",
    "Terminal Location Number",
    "Telnet 3270 Regime",
    "X.3 PAD",
    "Negotiate About Window Size",
    "Terminal Speed",
    "Remote Flow Control",
    "Linemode",
    "X Display Location",
    "Environment Option",
    "Authentication Option",
    "Encryption Option",
    "New Environment Option",
    "TN3270E",
};

} // extern "C"

namespace {

// Commands 241 (NOP) to 255 (IAC), indexed by cmd - 241.
const char *const command_names[] = {
    "NOP", "SYNC", "BRK",  "IP",    "AO", "AYT",   "EC",  "EL",
    "GA",  "SB",   "WILL", "WON'T", "DO", "DON'T", "IAC",
};
static_assert(sizeof(command_names) / sizeof(command_names[0]) == 255 - 241 + 1);

// Values without a name are printed as numbers. Each thread gets its own buffer, so that a log
// line formed on the reading thread never sees one being written by a sending thread.
thread_local char cmd_number[32];
thread_local char opt_number[32];

} // namespace

extern "C" {

QX_EXPORT const char *telnet_cmd_desc(int cmd) noexcept {
    if (cmd >= 241 && cmd <= 255)
        return command_names[cmd - 241];
    std::snprintf(cmd_number, sizeof cmd_number, "%d", cmd);
    return cmd_number;
}

QX_EXPORT const char *telnet_opt_desc(int option) noexcept {
    if (option >= 0 && option < TELNET_OPTION_NAME_COUNT)
        return telnet_option_descriptions[option];
    if (option == 255)
        return "Extended Options List";
    std::snprintf(opt_number, sizeof opt_number, "%d", option);
    return opt_number;
}

QX_EXPORT uint8_t telnet_opt_ack(uint8_t verb) noexcept {
    switch (verb) {
    case telnet::WILL: return telnet::DO;
    case telnet::WONT: return telnet::DONT;
    case telnet::DO: return telnet::WILL;
    case telnet::DONT: return telnet::WONT;
    default: return 0;
    }
}

QX_EXPORT uint8_t telnet_opt_nak(uint8_t verb) noexcept {
    switch (verb) {
    case telnet::WILL: return telnet::DONT;
    case telnet::DO: return telnet::WONT;
    case telnet::WONT: return telnet::DO;
    case telnet::DONT: return telnet::WILL;
    default: return 0;
    }
}

QX_EXPORT bool telnet_opt_enabled(uint8_t verb) noexcept {
    return verb == telnet::WILL || verb == telnet::DO;
}

} // extern "C"
