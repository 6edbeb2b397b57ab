// A slim X/YMODEM receive loop over the engine's block operations, for the tests: YMODEM headers
// (with the fall-back to XMODEM when the sender starts with block 1), blocks, EOT, and the file
// cut to the header's size. XMODEM files keep the sender's padding.
#ifndef QX_TESTS_MORV3_XM_RECEIVE_H
#define QX_TESTS_MORV3_XM_RECEIVE_H

#include <string>
#include <vector>

#include "morv3/morv3_internal.h"

struct xm_received {
    int files = 0;
    std::vector<std::string> paths; // files completed, in order
    bool fell_back = false;         // a YMODEM receive met an XMODEM sender
    bool terminated = false;        // the YMODEM termination block arrived
};

// `dir` receives YMODEM files (and XMODEM.DAT after a fall-back); `xmodem_path` is the XMODEM
// destination.
xm_received xm_receive(xmodem_state *xm, long *mode, const std::string &dir,
                       const std::string &xmodem_path);

#endif
