// do_ansi: the interpreter of one complete escape sequence of the ANSI-BBS emulation.
#include "console/halcy_internal.h"

// Until the ESC and CSI dispatcher lands here, this interpreter knows only the sequences that
// open and close control strings, so that the byte loop's string rules run; every other
// sequence is consumed without effect.
void do_ansi(halcy_state *e, char *reply, size_t reply_size, int *speed_out, uint8_t last_char)
{
    (void)reply;
    (void)reply_size;
    (void)speed_out;
    (void)last_char;
    if (e->escbuf[0] != 0 && e->escbuf[1] == 0) {
        switch (e->escbuf[0]) {
        case 'P': ctrl_string_start(e, CTRL_DCS); break;
        case 'X': ctrl_string_start(e, CTRL_SOS); break;
        case ']': ctrl_string_start(e, CTRL_OSC); break;
        case '^': ctrl_string_start(e, CTRL_PM); break;
        case '_': ctrl_string_start(e, CTRL_APC); break;
        case '\\': ctrl_string_drop(e); break;
        default: break;
        }
    }
    e->escbuf[0] = 0;
    e->esc_len = 0;
}
